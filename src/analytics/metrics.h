// Per-second query metrics: every query event is added to the counters of its family (query id per action)
// and of its database, user, verb, calling host and comment tags; once per second the counters become one
// metric sample for the aggregator and are reset. Idle families are dropped once a minute, so the maps only
// hold what is active.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analytics/fanout.h"
#include "mysql/query_event.h"
#include "runtime/channel.h"
#include "runtime/telemetry.h"

namespace qm::analytics {

using SampleQueue = Channel<telemetry::Sample>;

// Reports a task's state to the check-in table: task name, status ("OK", "Error", ...), message.
using StatusUpdate = std::function<void(std::string_view, std::string_view, std::string_view)>;

inline constexpr const char* QueryAgentMetricName = "qm_mysql_query";

// Written once at start-up from the options, read-only afterwards.
struct MetricsSettings {
  std::chrono::nanoseconds MinimumDuration{0};
  bool DisableDbMetrics = false;
  bool DisableUserMetrics = false;
  bool DisableCallerMetrics = false;
  bool DisableTagging = false;
  uint64_t SubsamplingScalingFactor = 1;
};
MetricsSettings& metricsSettings();

// 2^captureSubsampling (0 from 2^64 on) when scaling is on, else 1.
uint64_t ScalingFactorFor(unsigned captureSubsampling, bool subsampleScaling);

struct ErrorStat {
  std::string code;
  uint32_t count = 0;
};

// The counters of one family during one reporting second.
struct FamilyStats {
  uint64_t Count = 0;  // countable executions
  std::chrono::nanoseconds Duration{0};
  uint64_t Warnings = 0;
  uint64_t AffectedRows = 0;
  uint64_t RowsSent = 0;
  uint64_t NoIndexFlag = 0;
  uint64_t NoGoodIndexFlag = 0;
  uint64_t SlowFlag = 0;
  uint64_t TotalErrors = 0;
  std::vector<ErrorStat> Errors;  // one per distinct scrubbed error code, in order of first appearance

  void reset();
};

// Adds the specimens of v under base to s (".tput", ".time_us", ...; counts scaled by factor), then resets v.
void addSpecimens(std::string& base, FamilyStats& v, telemetry::Sample& s, uint64_t factor);

// The state of the metrics task, usable without the task (tests, tools replaying capture time).
class QueryMetrics {
 public:
  explicit QueryMetrics(const MetricsSettings& settings = metricsSettings());

  void Add(const mysql::QueryEvent& ev);
  // The sample for the second ending at t, resetting every counter; none when there is nothing to send
  // (outside dry run).
  [[nodiscard]] std::optional<telemetry::Sample> Report(telemetry::Ts t, uint64_t hostID, bool dryRun);
  // Drops every family without a countable event since the last report.
  void Prune();

  [[nodiscard]] uint64_t QueriesSeen() const { return queriesSeen_; }
  [[nodiscard]] size_t FamilyCount() const;

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using NamedMap = std::unordered_map<std::string, FamilyStats, TextHash, std::equal_to<>>;
  // Raw names already resolved to their family (or to none when they scrub to nothing): a direct-mapped
  // cache in front of the scrub-and-lookup, so that the usual event costs one hash and one compare per
  // breakdown. Cleared when families are pruned, so no entry outlives its family.
  struct AliasSlot {
    uint64_t hash = 0;
    std::string raw;
    FamilyStats* family = nullptr;
    bool used = false;
  };
  struct AliasMap {
    static constexpr size_t kSlots = 512;  // a power of two: the slot is the hash's low bits
    std::vector<AliasSlot> slots = std::vector<AliasSlot>(kSlots);
    void clear() {
      for (auto& s : slots) s.used = false;
    }
  };
  FamilyStats* named(NamedMap& map, AliasMap& aliases, std::string_view raw);
  FamilyStats* family(std::unordered_map<uint64_t, FamilyStats>& map, uint64_t id);

  // Query-id families last looked up, by the id's low bits: most events hit here instead of the map.
  struct IdSlot {
    const void* map = nullptr;
    uint64_t id = 0;
    FamilyStats* family = nullptr;
  };
  static constexpr size_t kIdSlots = 1024;
  std::vector<IdSlot> idCache_ = std::vector<IdSlot>(kIdSlots);

  const MetricsSettings settings_;  // a copy: read-only for the life of the task
  std::unordered_map<uint64_t, FamilyStats> familyQuery_, familyPrepare_, familyExecute_, familyClose_;
  FamilyStats queryTotals_;
  NamedMap databases_, users_, verbs_, callers_;
  AliasMap dbAliases_, userAliases_, verbAliases_, callerAliases_;
  std::map<std::pair<std::string, std::string>, FamilyStats> tags_;
  FamilyStats perTagTotals_;
  uint64_t queriesSeen_ = 0;
  std::string qpsMetricName_;
  std::vector<FamilyStats*> impacted_;  // reused per event
  std::string base_;                    // reused per report
};

// How the per-second metrics run in the agent.
struct MetricsTaskOptions {
  uint64_t hostID = 0;
  bool dryRun = false;
  std::chrono::nanoseconds second = std::chrono::seconds(1);
  std::chrono::nanoseconds minute = std::chrono::minutes(1);
  StatusUpdate checkin;                       // may be empty
  const MetricsSettings* settings = nullptr;  // none: the process-wide settings
};

// The per-second metrics, a consumer of the fan-out: adds every event, sends one sample per second on
// outTelemetry at the turn of each second (waiting while it is full), prunes idle families every minute,
// and reports "sampleMetrics" "OK" to the check-in every second. At the end of its input it sends what the
// last, partial second counted.
class MetricsConsumer final : public EventConsumer {
 public:
  MetricsConsumer(std::shared_ptr<SampleQueue> outTelemetry, MetricsTaskOptions opts);

  [[nodiscard]] std::string_view Name() const override { return kConsumers[0]; }
  void Take(std::span<const mysql::QueryEventPtr> events, Clock::time_point now) override;
  [[nodiscard]] Clock::time_point Tick(Clock::time_point now) override;
  void Finish(Clock::time_point now) override;

 private:
  void report(Clock::time_point t);

  std::shared_ptr<SampleQueue> out_;
  const MetricsTaskOptions opts_;
  QueryMetrics metrics_;
  Clock::time_point nextSec_, nextMin_;
};

}  // namespace qm::analytics
