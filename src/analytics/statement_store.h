// Cumulative statement metrics for a scraping monitor: per statement family (query id and action) the
// distribution of the time to the last byte, the time to the first byte, errors by code, warnings, rows and
// index flags, all counted since the agent started; and statements and seconds per user, schema and client
// host.
//
// Series cardinality is bounded: at most `maxDigests` families are exported under their own query id, the
// rest are summed under the id "other" (per action and verb). A family joins the exported set while there is
// room; once it is full, a family waiting outside replaces the lightest exported one when its total response
// time has grown to twice that one's. Counters never go down: a family that joins starts its own series at
// zero (what it did before stays in "other"), and one that leaves takes its series with it. A family idle for
// `idleLimit` leaves the set, and so does a user, schema or client host.
//
// Memory: an exported family costs at most about 4 KB (its response-time histogram at most 3.5 KB, see
// Histogram; classic buckets, counters, labels and the statement text cut to kDigestTextLimit), a family
// waiting outside about 100 bytes, and at most 8 x maxDigests of those are tracked; the "other" groups (one
// per action and verb, at most 64) cost what an exported family does, and each user, schema or client host
// (at most maxDigests of each) about 100 bytes. With the default of 500 that is at most about 2.9 MB.
//
// The store is written by one task (the fan-out, through StoreFeed) and read by scrapes: both take its lock,
// a scrape only for as long as it takes to copy the figures (Snapshot), never while it formats or sends.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analytics/family_key.h"
#include "analytics/fanout.h"
#include "analytics/histogram.h"
#include "mysql/query_event.h"

namespace qm::analytics {

// Upper bounds of the classic histogram buckets, in seconds: the advisory boundaries of common metrics
// libraries (1 ms to 10 s) and finer ones below 1 ms, where most statements of a healthy server answer.
inline constexpr std::array<double, 16> kClassicBounds = {0.0001, 0.0002, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                          0.05,   0.1,    0.25,   0.5,   1,      2.5,   5,    10};

// The native histogram: the shared histogram's buckets at schema 4, fed in units of 2^-20 s so that its bucket
// k is the native bucket k - kNativeKeyOffset of a histogram in seconds (bucket i holds (2^((i-1)/16), 2^(i/16)]).
inline constexpr double kNativeUnitsPerSecond = 1048576.0;  // 2^20
inline constexpr int kNativeKeyOffset = 20 * Histogram::kBucketsPerOctave;
// Values at or below this many seconds (2^-20 s, about 0.95 µs) are counted in the native zero bucket.
inline constexpr double kNativeZeroThreshold = 1.0 / kNativeUnitsPerSecond;

// The longest statement text exported (in bytes, cut at a character boundary).
inline constexpr size_t kDigestTextLimit = 120;

// Figures of one family (or one "other" group), cumulative.
struct StatementTotals {
  uint64_t count = 0;           // statements
  double seconds = 0;           // summed time to the last byte
  double firstByteSeconds = 0;  // summed time to the first byte
  uint64_t warnings = 0;
  uint64_t rowsSent = 0;
  uint64_t rowsAffected = 0;
  uint64_t noIndexUsed = 0;
  uint64_t noGoodIndexUsed = 0;
  std::vector<std::pair<std::string, uint64_t>> errors;       // per error code, in order of first appearance
  std::array<uint64_t, kClassicBounds.size() + 1> classic{};  // per bucket (not cumulative); the last is +Inf
  Histogram native;                                           // in 2^-20 s units

  void Add(const mysql::QueryEvent& ev);
};

// Statements and seconds of one user, schema or client host.
struct BreakdownTotals {
  uint64_t count = 0;
  double seconds = 0;
};

struct StoreSettings {
  size_t maxDigests = 500;
  std::chrono::steady_clock::duration idleLimit = std::chrono::hours(24);
  bool disableUserMetrics = false;
  bool disableDbMetrics = false;
  bool disableCallerMetrics = false;
  // Counts and times are multiplied by this when they are read (capture subsampling).
  uint64_t scale = 1;
};

// A copy of the store's figures, taken under its lock and formatted without it.
struct StoreSnapshot {
  struct Family {
    std::string digest;  // 16 hexadecimal digits, or "other"
    std::string action;
    std::string verb;
    StatementTotals totals;
  };
  struct DigestInfo {
    std::string digest;
    std::string verb;
    std::string text;
  };
  struct Named {
    std::string name;
    BreakdownTotals totals;
  };
  std::vector<Family> families;  // exported families first, then the "other" groups
  std::vector<DigestInfo> digests;
  std::vector<Named> users, schemas, clients;
  bool users_enabled = true, schemas_enabled = true, clients_enabled = true;
  uint64_t scale = 1;
  size_t tracked = 0;  // families tracked outside the exported set
};

class StatementStore {
 public:
  using Clock = std::chrono::steady_clock;
  explicit StatementStore(StoreSettings settings);

  // Adds query events seen at `now`. Blacklisted events and actions other than query, execute, prepare and
  // close are skipped.
  void Add(const mysql::QueryEvent& ev, Clock::time_point now);
  void Add(std::span<const mysql::QueryEventPtr> events, Clock::time_point now);
  // Lets idle families, users, schemas and client hosts go and lets heavy waiting families in. The consumer
  // calls it about once a minute.
  void Maintain(Clock::time_point now);

  [[nodiscard]] StoreSnapshot Snapshot() const;
  [[nodiscard]] const StoreSettings& Settings() const { return settings_; }

 private:
  using Key = FamilyKey;
  using KeyHash = FamilyKeyHash;
  struct Exported {
    std::string action, verb, text;
    StatementTotals totals;
    double weight = 0;  // total response time since first seen (also before it was exported)
    Clock::time_point last;
  };
  struct Waiting {
    double weight = 0;
    Clock::time_point last;
  };
  struct OtherKey {
    std::string action, verb;
    bool operator==(const OtherKey&) const = default;
  };
  struct OtherHash {
    size_t operator()(const OtherKey& k) const { return std::hash<std::string>{}(k.action + '\0' + k.verb); }
  };
  struct Named {
    BreakdownTotals totals;
    Clock::time_point last;
  };
  using NamedMap = std::unordered_map<std::string, Named>;

  void addLocked(const mysql::QueryEvent& ev, Clock::time_point now);
  void addNamed(NamedMap& map, std::string_view name, const mysql::QueryEvent& ev, Clock::time_point now);
  void maintainNamed(NamedMap& map, Clock::time_point now);
  size_t waitingLimit() const { return settings_.maxDigests * 8; }

  const StoreSettings settings_;
  mutable std::mutex mu_;
  std::unordered_map<Key, Exported, KeyHash> exported_;
  std::unordered_map<Key, Waiting, KeyHash> waiting_;
  std::unordered_map<OtherKey, StatementTotals, OtherHash> other_;
  NamedMap users_, schemas_, clients_;
};

// The client host of a connection's origin: the address of "[v6]:port", or the text before the first ':'.
std::string_view ClientHostOf(std::string_view origin);

// The text cut to at most `limit` bytes at a character boundary, with bytes that are not UTF-8 replaced by
// '?', so that it can stand in a label value.
std::string LabelText(std::string_view text, size_t limit = std::string_view::npos);

// The store's consumer of the fan-out: adds every block to the store and maintains it every
// `maintainEvery`.
class StoreFeed final : public EventConsumer {
 public:
  explicit StoreFeed(std::shared_ptr<StatementStore> store,
                     std::chrono::nanoseconds maintainEvery = std::chrono::minutes(1));

  [[nodiscard]] std::string_view Name() const override { return kConsumers[2]; }
  void Take(std::span<const mysql::QueryEventPtr> events, Clock::time_point now) override;
  [[nodiscard]] Clock::time_point Tick(Clock::time_point now) override;

 private:
  std::shared_ptr<StatementStore> store_;
  const std::chrono::nanoseconds maintainEvery_;
  Clock::time_point next_;
};

}  // namespace qm::analytics
