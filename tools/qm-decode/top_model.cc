/*
 * Keeps per-family statement figures over two spans: a sliding window of one-second profiles and a
 * running sum since the start. Events go into the open profile; closing a second merges it into
 * the running sum, moves it to the window and starts another. A snapshot builds a separate view
 * from one of the two spans and orders it, leaving out the second still open.
 */
#include "qm-decode/top_model.h"

#include <algorithm>

namespace qm::decode::top {

using analytics::FamilyKey;
using analytics::ProfileFamily;
using analytics::ProfileStats;

const char* SortName(SortKey k) {
  switch (k) {
    case SortKey::kCalls:
      return "calls";
    case SortKey::kP99:
      return "p99";
    case SortKey::kErrors:
      return "errors";
    case SortKey::kLoad:
      break;
  }
  return "load";
}

void MergeStats(ProfileStats& a, const ProfileStats& b) {
  // The distribution is merged rather than a percentile added, so p99 can be computed over the
  // combined calls.
  a.complete.Merge(b.complete);
  for (size_t i = 0; i < a.decades.size(); i++) a.decades[i] += b.decades[i];
  a.calls += b.calls;
  a.totalUs += b.totalUs;
  a.firstByteUs += b.firstByteUs;
  a.errors += b.errors;
  a.warnings += b.warnings;
  a.rowsSent += b.rowsSent;
  a.rowsAffected += b.rowsAffected;
  a.noIndex += b.noIndex;
  a.noGoodIndex += b.noGoodIndex;
  a.slow += b.slow;
}

void MergeFamily(ProfileFamily& a, const ProfileFamily& b) {
  // Taken before MergeStats below raises the call count, after which a new family could no longer
  // be told apart.
  const bool fresh = a.stats.calls == 0;
  if (fresh) {
    a.queryId = b.queryId;
    a.action = b.action;
    a.verb = b.verb;
    a.digest = b.digest;
  }
  // The slowest of the two; on a tie the later one (b), so the text shown stays recent.
  if (fresh || b.slowestUs >= a.slowestUs) {
    a.slowestUs = b.slowestUs;
    a.slowestText = b.slowestText;
    a.slowestTextCut = b.slowestTextCut;
  }
  MergeStats(a.stats, b.stats);
  for (const auto& [code, n] : b.errorCodes) a.errorCodes[code] += n;
  for (const auto& [name, n] : b.users.Sorted()) a.users.Add(name, n);
  for (const auto& [name, n] : b.databases.Sorted()) a.databases.Add(name, n);
  for (const auto& [name, n] : b.clients.Sorted()) a.clients.Add(name, n);
}

namespace {

// Only the first character of the action counts, with '?' standing for an empty one.
FamilyKey KeyOf(const ProfileFamily& f) { return FamilyKey{f.queryId, f.action.empty() ? '?' : f.action[0]}; }

void MergeProfile(View& into, const analytics::Profile& p) {
  MergeStats(into.totals, p.Totals());
  into.unknownPrepared += p.UnknownPrepared();
  for (const ProfileFamily* f : p.Families()) {
    const FamilyKey k = KeyOf(*f);
    Family& fam = into.store[k];
    fam.key = k;
    MergeFamily(fam.figures, *f);
  }
}

// Orders largest first, then by total time, id and action, so families with equal keys, such as
// zero errors, keep a steady order. The sorted list points into the view's own store, which must
// therefore be filled beforehand.
void Sort(View& v, SortKey by) {
  struct Keyed {
    double key;
    const Family* f;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(v.store.size());
  for (const auto& [k, f] : v.store) {
    const ProfileStats& s = f.figures.stats;
    double key = double(s.totalUs);
    if (by == SortKey::kCalls) key = double(s.calls);
    if (by == SortKey::kP99) key = s.complete.Quantile(0.99);
    if (by == SortKey::kErrors) key = double(s.errors);
    keyed.push_back({key, &f});
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.key != b.key) return a.key > b.key;
    const ProfileStats &sa = a.f->figures.stats, &sb = b.f->figures.stats;
    if (sa.totalUs != sb.totalUs) return sa.totalUs > sb.totalUs;
    if (a.f->key.id != b.f->key.id) return a.f->key.id < b.f->key.id;
    return a.f->key.action < b.f->key.action;
  });
  v.families.clear();
  for (const Keyed& k : keyed) v.families.push_back(k.f);
}

}  // namespace

void Model::Add(mysql::QueryEvent& e) { open_->Add(e); }

void Model::CloseSecond(const Health& h) {
  // Must come before the move below, which leaves open_ null.
  MergeProfile(sinceStart_, *open_);
  window_.push_back(std::move(open_));
  open_ = std::make_unique<analytics::Profile>();
  while (window_.size() > kWindowSeconds) window_.pop_front();
  closed_++;
  lastHealth_ = h;
}

// At most a window's worth of closes is really run; the rest only advance the count. With a window
// of 10, n = 100 closes 10 and adds 90. The first close still takes whatever the open profile
// holds.
void Model::CloseEmptySeconds(uint64_t n, const Health& h) {
  const uint64_t stepped = std::min<uint64_t>(n, kWindowSeconds);
  for (uint64_t i = 0; i < stepped; i++) CloseSecond(h);
  closed_ += n - stepped;
}

const ProfileStats& Model::LastSecond() const {
  // Static, so a reference can be returned before any second has closed.
  static const ProfileStats none;
  return window_.empty() ? none : window_.back()->Totals();
}

std::unique_ptr<View> Model::Snapshot(bool sinceStart, SortKey by) const {
  auto v = std::make_unique<View>();
  v->sinceStart = sinceStart;
  if (sinceStart) {
    v->totals = sinceStart_.totals;
    v->unknownPrepared = sinceStart_.unknownPrepared;
    v->store = sinceStart_.store;
    v->seconds = double(closed_);
  } else {
    for (const auto& p : window_) MergeProfile(*v, *p);
    // Counts the seconds actually held: 3 after three closes, even if the window has room for
    // more.
    v->seconds = double(window_.size());
  }
  Sort(*v, by);
  return v;
}

}  // namespace qm::decode::top
