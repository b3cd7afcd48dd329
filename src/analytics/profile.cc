#include "analytics/profile.h"

#include <algorithm>
#include <cmath>

namespace qm::analytics {

void ShareCounter::Add(std::string_view name, uint64_t n) {
  if (auto it = counts_.find(name); it != counts_.end()) {
    it->second += n;
    return;
  }
  if (counts_.size() >= kMaxShares) name = kOtherName;
  counts_[std::string(name)] += n;
}

std::vector<std::pair<std::string, uint64_t>> ShareCounter::Sorted() const {
  std::vector<std::pair<std::string, uint64_t>> out(counts_.begin(), counts_.end());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  return out;
}

void ProfileStats::Add(const mysql::QueryEvent& e, uint64_t completeUs) {
  complete.Record(double(completeUs));
  decades[size_t(DecadeOf(double(completeUs)))]++;
  calls++;
  totalUs += completeUs;
  firstByteUs += static_cast<uint64_t>(std::max<int64_t>(0, e.Duration().count() / 1000));
  if (e.errors != 0) errors++;
  warnings += e.Warnings();
  rowsSent += e.RowsSent();
  rowsAffected += e.AffectedRows();
  if (e.NoIndexFlag()) noIndex++;
  if (e.BadIndexFlag()) noGoodIndex++;
  if (e.SlowQueryFlag()) slow++;
}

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

namespace {

ProfileStats& StatsOf(StatsByName& m, std::string_view name) {
  if (auto it = m.find(name); it != m.end()) return it->second;
  return m.emplace(std::string(name), ProfileStats()).first->second;
}

}  // namespace

void Profile::Add(mysql::QueryEvent& e) {
  const uint64_t us = static_cast<uint64_t>(std::max<int64_t>(0, e.Complete().count() / 1000));
  const char action = e.Action().empty() ? '?' : e.Action()[0];
  auto [it, fresh] = families_.try_emplace(Key{e.QueryID(), action});
  ProfileFamily& f = it->second;
  if (fresh) {
    f.queryId = e.QueryID();
    f.action = e.Action();
    f.verb = e.Verb();
    f.digest = e.Digest();
  }
  f.stats.Add(e, us);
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

  totals_.Add(e, us);
  StatsOf(verbs_, e.Verb()).Add(e, us);
  StatsOf(users_, e.User()).Add(e, us);
  StatsOf(databases_, e.Database()).Add(e, us);
  StatsOf(clients_, client).Add(e, us);
  if (e.QueryID() == mysql::UNKNOWN_PREPSTMT_QUERYID()) unknownPrepared_++;
  if (first_.count() == 0 || e.Timestamp() < first_) first_ = e.Timestamp();
  last_ = std::max(last_, e.Timestamp() + std::max(e.Complete(), e.Duration()));
}

std::vector<const ProfileFamily*> Profile::Families() const {
  std::vector<const ProfileFamily*> out;
  out.reserve(families_.size());
  for (const auto& [k, f] : families_) out.push_back(&f);
  return out;
}

int DecadeOf(double us) {
  int d = 0;
  for (double top = 10; d < kDecades - 1 && us >= top; top *= 10) d++;
  return d;
}

std::vector<uint64_t> DecadeCounts(const Histogram& h) {
  std::vector<uint64_t> out(kDecades, 0);
  out[0] += h.Underflow();
  out[kDecades - 1] += h.Overflow();
  h.ForEachBucket([&](int key, uint64_t n) {
    out[size_t(DecadeOf(std::sqrt(Histogram::LowerBound(key) * Histogram::UpperBound(key))))] += n;
  });
  return out;
}

}  // namespace qm::analytics
