/*
 * Folds a stream of query events into running figures. Profile::Add works out one ProfileSample
 * per event and adds it to the totals, the family, and the event's verb, user, database and client
 * host, so that all of them use the same cut times. Lookups remember the entry found last; its
 * address stays valid because nothing here erases entries and map nodes don't move.
 */
#include "analytics/profile.h"

#include <algorithm>
#include <cmath>

namespace qm::analytics {

void ShareCounter::Add(std::string_view name, uint64_t n) {
  if (last_.p && last_.p->first == name) {
    last_.p->second += n;
    return;
  }
  if (auto it = counts_.find(name); it != counts_.end()) {
    it->second += n;
    last_.p = &*it;
    return;
  }
  // A name beyond the bound is counted under kOtherName, but not remembered as its entry.
  if (counts_.size() >= kMaxShares) {
    // The map can thus reach 65 entries: 64 names and kOtherName. Names already present still
    // count on their own, as the lookup above comes first.
    counts_[std::string(kOtherName)] += n;
    return;
  }
  auto it = counts_.emplace(std::string(name), n).first;
  last_.p = &*it;
}

std::vector<std::pair<std::string, uint64_t>> ShareCounter::Sorted() const {
  std::vector<std::pair<std::string, uint64_t>> out(counts_.begin(), counts_.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  return out;
}

// Nanoseconds are cut, not rounded, to whole µs: 1999 ns gives 1. A negative duration becomes 0,
// since casting it to unsigned would give a huge value.
ProfileSample::ProfileSample(const mysql::QueryEvent& e, uint64_t us)
    : completeUs(us),
      firstByteUs(static_cast<uint64_t>(std::max<int64_t>(0, e.Duration().count() / 1000))),
      key(Histogram::KeyOf(double(us))),
      decade(DecadeOf(double(us))),
      error(e.errors != 0),
      warnings(e.Warnings()),
      rowsSent(e.RowsSent()),
      rowsAffected(e.AffectedRows()),
      noIndex(e.NoIndexFlag()),
      noGoodIndex(e.BadIndexFlag()),
      slow(e.SlowQueryFlag()) {}

void ProfileStats::Add(const ProfileSample& s) {
  complete.Record(double(s.completeUs), s.key);
  decades[size_t(s.decade)]++;
  calls++;
  totalUs += s.completeUs;
  firstByteUs += s.firstByteUs;
  errors += s.error;
  warnings += s.warnings;
  rowsSent += s.rowsSent;
  rowsAffected += s.rowsAffected;
  noIndex += s.noIndex;
  noGoodIndex += s.noGoodIndex;
  slow += s.slow;
}

// The result is a view into origin's text and must not outlive it. "db1:3306" gives "db1"; "::1"
// and an unclosed "[::1" come back whole.
std::string_view ClientHost(std::string_view origin) {
  if (origin.starts_with('[')) {
    if (size_t close = origin.find(']'); close != std::string_view::npos) return origin.substr(1, close - 1);
    return origin;
  }
  // An IPv6 address without brackets has several colons and no port.
  if (size_t colon = origin.find(':');
      colon != std::string_view::npos && origin.find(':', colon + 1) == std::string_view::npos) {
    return origin.substr(0, colon);
  }
  return origin;
}

ProfileStats& Profile::Groups::Of(std::string_view name) {
  if (last.p && last.p->first == name) return last.p->second;
  auto it = byName.find(name);
  if (it == byName.end()) it = byName.emplace(std::string(name), ProfileStats()).first;
  last.p = &*it;
  return it->second;
}

void Profile::Add(mysql::QueryEvent& e) {
  const uint64_t us = static_cast<uint64_t>(std::max<int64_t>(0, e.Complete().count() / 1000));
  const ProfileSample sample(e, us);
  const char action = e.Action().empty() ? '?' : e.Action()[0];
  auto [it, fresh] = families_.try_emplace(Key{e.QueryID(), action});
  Entry& entry = it->second;
  ProfileFamily& f = entry.family;
  if (fresh) {
    f.queryId = e.QueryID();
    f.action = e.Action();
    f.verb = e.Verb();
    f.digest = e.Digest();
  }
  // Every event of a family has the same verb as a rule; the name is compared all the same.
  if (!entry.verb || entry.verb->first != e.Verb()) {
    // Called for its side effect: Of leaves the entry in last.p, which the family keeps for its
    // next event.
    verbs_.Of(e.Verb());
    entry.verb = verbs_.last.p;
  }
  // Must come before the test for the slowest: calls is then 1 for the family's first event, whose
  // text is kept even at 0 µs. A later equal time doesn't replace it.
  f.stats.Add(sample);
  if (e.errors != 0) f.errorCodes[e.errors]++;
  const std::string_view client = ClientHost(e.Origin());
  f.users.Add(e.User());
  f.databases.Add(e.Database());
  f.clients.Add(client);
  if (f.stats.calls == 1 || us > f.slowestUs) {
    f.slowestUs = us;
    const std::string& text = e.Text();
    f.slowestTextCut = text.size() > ProfileFamily::kSlowestTextBytes;
    f.slowestText.assign(text, 0, std::min(text.size(), ProfileFamily::kSlowestTextBytes));
  }

  totals_.Add(sample);
  entry.verb->second.Add(sample);
  users_.Of(e.User()).Add(sample);
  databases_.Of(e.Database()).Add(sample);
  clients_.Of(client).Add(sample);
  if (e.QueryID() == mysql::UNKNOWN_PREPSTMT_QUERYID()) unknownPrepared_++;
  if (first_.count() == 0 || e.Timestamp() < first_) first_ = e.Timestamp();
  // The event added last need not end last: one from 10 s to 15 s, then one from 12 s to 13 s,
  // leaves 15 s.
  last_ = std::max(last_, e.Timestamp() + std::max(e.Complete(), e.Duration()));
}

std::vector<const ProfileFamily*> Profile::Families() const {
  std::vector<const ProfileFamily*> out;
  out.reserve(families_.size());
  for (const auto& [k, entry] : families_) out.push_back(&entry.family);
  return out;
}

int DecadeOf(double us) {
  int d = 0;
  // A power of ten opens the next decade: 9.9 gives 0, 10 gives 1. The loop stops at 7, so 10^7 µs
  // and more share the last one.
  for (double top = 10; d < kDecades - 1 && us >= top; top *= 10) d++;
  return d;
}

std::vector<uint64_t> DecadeCounts(const Histogram& h) {
  std::vector<uint64_t> out(kDecades, 0);
  out[0] += h.Underflow();
  out[kDecades - 1] += h.Overflow();
  h.ForEachBucket([&](int key, uint64_t n) {
    // A bucket from 9 to 12, for example, has its geometric middle near 10.4 and counts wholly in
    // decade 1.
    out[size_t(DecadeOf(std::sqrt(Histogram::LowerBound(key) * Histogram::UpperBound(key))))] += n;
  });
  return out;
}

}  // namespace qm::analytics
