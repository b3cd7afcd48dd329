/*
 * Counts query events per statement family, database, user, caller, verb and tag, and turns the
 * counts into telemetry samples. MetricsConsumer::Take feeds each event to QueryMetrics::Add,
 * which gathers the FamilyStats the event belongs to in impacted_ and then updates them all. Tick
 * calls Report at each second boundary and Prune at each minute. Reporting zeroes the counters but
 * keeps the map entries, which Prune removes later together with the caches that point at them.
 * Nothing here is locked, so all calls on one consumer must come from one thread.
 */
#include "analytics/metrics.h"

#include <fmt/format.h>

#include "log/log.h"

namespace qm::analytics {

using telemetry::ScrubMetricNameComponent;

// One instance for the process, used by a MetricsConsumer whose options carry no settings of their
// own.
MetricsSettings& metricsSettings() {
  static MetricsSettings s;
  return s;
}

// The subsampling value is an exponent: 3 gives a factor of 8, so one counted event stands for
// eight. Shifting a 64-bit value by 64 or more is undefined, hence the 0.
uint64_t ScalingFactorFor(unsigned captureSubsampling, bool subsampleScaling) {
  if (!subsampleScaling) return 1;
  return captureSubsampling >= 64 ? 0 : uint64_t{1} << captureSubsampling;
}

// Zeroes the entry in place, so the pointers to it in the id and alias caches stay valid.
void FamilyStats::reset() {
  Count = Warnings = AffectedRows = RowsSent = NoIndexFlag = NoGoodIndexFlag = SlowFlag = TotalErrors = 0;
  Duration = std::chrono::nanoseconds(0);
  Errors.clear();
}

namespace {

void addCount(telemetry::Sample& s, const std::string& name, double value) { s.Add({name, value, 'c'}); }

}  // namespace

// Writes one point per non-zero counter and then resets v, so a second call without new events
// adds nothing. base is both the name prefix and the scratch buffer: it is cut back to its first
// length before each suffix and once more at the end.
void addSpecimens(std::string& base, FamilyStats& v, telemetry::Sample& s, uint64_t factor) {
  const size_t baseLen = base.size();
  auto put = [&](std::string_view suffix, double value) {
    base.resize(baseLen);
    base += suffix;
    addCount(s, base, value);
  };
  auto scaled = [&](uint64_t n) { return static_cast<double>(n * factor); };
  if (v.Count > 0) {
    const auto ns = static_cast<uint64_t>(v.Duration.count());
    put(".tput", scaled(v.Count));
    // Multiplied before dividing, so the sub-microsecond part is scaled too. The latency below is
    // a mean and takes no factor. With 4 events, 10500 ns and a factor of 8: tput 32, time_us 84,
    // latency_us 10 / 4 = 2.5.
    put(".time_us", static_cast<double>(ns * factor / 1000));
    put(".latency_us", static_cast<double>(ns / 1000) / static_cast<double>(v.Count));
  }
  if (v.Warnings > 0) put(".warnings.tput", scaled(v.Warnings));
  if (v.AffectedRows > 0) put(".affected_rows.tput", scaled(v.AffectedRows));
  if (v.RowsSent > 0) put(".rows_sent.tput", scaled(v.RowsSent));
  if (v.NoIndexFlag > 0) put(".no_index.tput", scaled(v.NoIndexFlag));
  if (v.NoGoodIndexFlag > 0) put(".no_good_index.tput", scaled(v.NoGoodIndexFlag));
  if (v.SlowFlag > 0) put(".slow.tput", scaled(v.SlowFlag));
  if (v.TotalErrors > 0) put(".errors.tput", scaled(v.TotalErrors));
  for (const ErrorStat& e : v.Errors) {
    base.resize(baseLen);
    base += ".errors.";
    base += e.code;
    base += ".tput";
    addCount(s, base, static_cast<double>(static_cast<uint32_t>(e.count * static_cast<uint32_t>(factor))));
  }
  base.resize(baseLen);
  v.reset();
}

QueryMetrics::QueryMetrics(const MetricsSettings& settings)
    : settings_(settings), qpsMetricName_(fmt::format("agents.{}.queries.tput", QueryAgentMetricName)) {
  impacted_.reserve(16);
}

// Finds or creates the entry for a raw name through a one-entry-per-slot cache, which spares
// repeated names the scrubbing. Raw names that scrub to the same text share one entry. A name that
// scrubs to nothing gives null, and that answer is cached as well, so callers must check for it.
FamilyStats* QueryMetrics::named(NamedMap& map, AliasMap& aliases, std::string_view raw) {
  const uint64_t hash = std::hash<std::string_view>{}(raw);
  AliasSlot& slot = aliases.slots[hash & (AliasMap::kSlots - 1)];
  if (slot.used && slot.hash == hash && slot.raw == raw) return slot.family;
  FamilyStats* fam = nullptr;
  if (auto it = map.find(raw); it != map.end()) {
    fam = &it->second;
  } else if (std::string scrubbed = ScrubMetricNameComponent(raw); !scrubbed.empty()) {
    fam = &map[std::move(scrubbed)];
  }
  slot.used = true;
  slot.hash = hash;
  slot.raw.assign(raw);
  slot.family = fam;
  return fam;
}

FamilyStats* QueryMetrics::family(std::unordered_map<uint64_t, FamilyStats>& map, uint64_t id) {
  IdSlot& slot = idCache_[(id ^ (id >> 29)) & (kIdSlots - 1)];
  // The map is part of the key because one id can have entries in several maps, such as query and
  // execute. The cached pointer survives growth of the map, since unordered_map does not move its
  // elements; only erasing ends it.
  if (slot.map == &map && slot.id == id) return slot.family;
  slot = {&map, id, &map[id]};
  return slot.family;
}

void QueryMetrics::Add(const mysql::QueryEvent& ev) {
  if (ev.IsBlacklisted()) return;
  // Decides only about Count and Duration: rows, warnings, flags and errors of a statement at or
  // below the minimum duration are still added.
  bool statsWorthy = ev.Duration() > settings_.MinimumDuration && !ev.IsCursorOp();
  const std::string& action = ev.Action();
  std::unordered_map<uint64_t, FamilyStats>* ids;
  switch (action.empty() ? '\0' : action[0]) {
    case 'q':
      ids = &familyQuery_;
      break;
    case 'e':
      ids = &familyExecute_;
      break;
    case 'p':
      ids = &familyPrepare_;
      break;
    case 'c':
      ids = &familyClose_;
      // Closes count whatever their duration.
      statsWorthy = true;
      break;
    default:
      return;
  }
  impacted_.clear();
  impacted_.push_back(&queryTotals_);
  impacted_.push_back(family(*ids, ev.QueryID()));
  queriesSeen_++;

  auto append = [&](FamilyStats* f) {
    if (f) impacted_.push_back(f);
  };
  if (!settings_.DisableDbMetrics && !ev.Database().empty()) append(named(databases_, dbAliases_, ev.Database()));
  if (!settings_.DisableUserMetrics && !ev.User().empty()) append(named(users_, userAliases_, ev.User()));
  if (!settings_.DisableCallerMetrics && !ev.Origin().empty()) {
    std::string_view host = ev.Origin();
    // Drops the port so that all connections of a host count together: "db1:4000" gives "db1".
    // Brackets protect a host that has colons itself: "[a:b]:4000" gives "a:b".
    if (host.front() == '[') {
      if (size_t end = host.find(']'); end != std::string_view::npos && end > 0) host = host.substr(1, end - 1);
    } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
      host = host.substr(0, colon);
    }
    append(named(callers_, callerAliases_, host));
  }
  if (!ev.Verb().empty()) append(named(verbs_, verbAliases_, ev.Verb()));

  bool metricAgentExplain = false, hasTags = false;
  for (const digest::Tag& t : ev.Tags()) {
    if (t.Name == "qmopts" && t.Value == "sampleexplain") {
      metricAgentExplain = true;
    } else {
      hasTags = true;
    }
  }
  if (hasTags && !metricAgentExplain && !settings_.DisableTagging) {
    bool any = false;
    for (const digest::Tag& t : ev.Tags()) {
      std::string name = ScrubMetricNameComponent(t.Name), value = ScrubMetricNameComponent(t.Value);
      if (name.empty() || value.empty()) continue;
      impacted_.push_back(&tags_[{std::move(name), std::move(value)}]);
      any = true;
    }
    // Once per event, however many tags it carries, so the total counts events and not tags.
    if (any) impacted_.push_back(&perTagTotals_);
  }

  std::string code;
  if (!metricAgentExplain) {
    if (std::string err = ev.Error(); !err.empty()) code = ScrubMetricNameComponent(err);
  }
  for (FamilyStats* f : impacted_) {
    if (statsWorthy) {
      f->Count++;
      f->Duration += ev.Duration();
    }
    f->AffectedRows += ev.AffectedRows();
    f->RowsSent += ev.RowsSent();
    // Explain probes add to the count, time and rows above, but not to warnings, index flags or
    // errors.
    if (metricAgentExplain) continue;
    f->Warnings += ev.Warnings();
    if (ev.SlowQueryFlag()) f->SlowFlag++;
    if (ev.BadIndexFlag()) f->NoGoodIndexFlag++;
    if (ev.NoIndexFlag()) f->NoIndexFlag++;
    if (!code.empty()) {
      f->TotalErrors++;
      auto it = std::find_if(f->Errors.begin(), f->Errors.end(), [&](const ErrorStat& e) { return e.code == code; });
      if (it != f->Errors.end()) {
        it->count++;
      } else {
        f->Errors.push_back({code, 1});
      }
    }
  }
}

std::optional<telemetry::Sample> QueryMetrics::Report(telemetry::Ts t, uint64_t hostID, bool dryRun) {
  // Add puts every event it accepts into one of these four maps, so the other maps need no test.
  if (familyQuery_.empty() && familyExecute_.empty() && familyPrepare_.empty() && familyClose_.empty() && !dryRun) {
    return std::nullopt;
  }
  telemetry::Sample s;
  s.Host = hostID;
  s.Timestamp = t;
  const uint64_t factor = settings_.SubsamplingScalingFactor;
  auto ids = [&](std::unordered_map<uint64_t, FamilyStats>& map, char action) {
    for (auto& [id, fam] : map) {
      base_ = fmt::format("host.queries.{}.{:016x}", action, id);
      addSpecimens(base_, fam, s, factor);
    }
  };
  ids(familyQuery_, 'q');
  ids(familyExecute_, 'e');
  ids(familyPrepare_, 'p');
  ids(familyClose_, 'c');
  base_ = "host.totals.queries";
  addSpecimens(base_, queryTotals_, s, factor);
  auto namedReport = [&](NamedMap& map, std::string_view prefix) {
    for (auto& [name, fam] : map) {
      base_ = prefix;
      base_ += name;
      addSpecimens(base_, fam, s, factor);
    }
  };
  namedReport(databases_, "host.dbs.");
  namedReport(users_, "host.users.");
  namedReport(verbs_, "host.verbs.");
  namedReport(callers_, "host.callers.");
  for (auto& [key, fam] : tags_) {
    base_ = fmt::format("host.queries.tagged.{}.{}", key.first, key.second);
    addSpecimens(base_, fam, s, factor);
  }
  base_ = "host.totals.queries.tagged";
  addSpecimens(base_, perTagTotals_, s, factor);
  // Tested before the running total is added, which would make every sample non-empty. Entries
  // that are idle but not yet pruned lead here with no points.
  if (s.Points.empty() && !dryRun) return std::nullopt;
  s.Add({qpsMetricName_, static_cast<double>(queriesSeen_), 'd'});
  return s;
}

void QueryMetrics::Prune() {
  // Count is zeroed by each report, so idle means nothing counted since the last one.
  auto idle = [](auto& map) { std::erase_if(map, [](const auto& kv) { return kv.second.Count == 0; }); };
  idle(familyQuery_);
  idle(familyExecute_);
  idle(familyPrepare_);
  idle(familyClose_);
  idle(verbs_);
  idle(tags_);
  idle(databases_);
  idle(users_);
  idle(callers_);
  // The caches point into the maps just thinned out; a slot kept here could send the next Add to
  // an erased entry.
  for (auto& slot : idCache_) slot = {};
  dbAliases_.clear();
  userAliases_.clear();
  verbAliases_.clear();
  callerAliases_.clear();
}

size_t QueryMetrics::FamilyCount() const {
  return familyQuery_.size() + familyExecute_.size() + familyPrepare_.size() + familyClose_.size() + verbs_.size() +
         tags_.size() + databases_.size() + users_.size() + callers_.size();
}

MetricsConsumer::MetricsConsumer(std::shared_ptr<SampleQueue> outTelemetry, MetricsTaskOptions opts)
    : out_(std::move(outTelemetry)),
      opts_(std::move(opts)),
      metrics_(opts_.settings ? *opts_.settings : metricsSettings()) {
  const auto start = Clock::now();
  // Ticks fall on whole multiples of the interval after the start.
  nextSec_ = telemetry::NextBoundary(start, opts_.second);
  // A start exactly on a boundary would otherwise make the first report due at once, with no
  // interval behind it.
  if (nextSec_ == start) nextSec_ += opts_.second;
  nextMin_ = start + opts_.minute;
}

void MetricsConsumer::report(Clock::time_point t) {
  if (opts_.checkin) opts_.checkin("sampleMetrics", "OK", "");
  if (auto s = metrics_.Report(telemetry::Ts::FromTime(t), opts_.hostID, opts_.dryRun)) {
    (void)out_->Send(std::move(*s));  // waits while the sender is behind
  }
}

void MetricsConsumer::Take(std::span<const mysql::QueryEventPtr> events, Clock::time_point /*now*/) {
  for (const mysql::QueryEventPtr& ev : events) metrics_.Add(*ev);
}

MetricsConsumer::Clock::time_point MetricsConsumer::Tick(Clock::time_point now) {
  if (now >= nextSec_) {
    // Stamped with the boundary, not with now. After a delay this one report holds everything
    // counted since the previous one.
    report(nextSec_);
    nextSec_ += opts_.second;
    // Fallen behind (a blocked sender): resumes on the next boundary instead of bursting.
    if (nextSec_ <= now) nextSec_ = telemetry::NextBoundary(now, opts_.second) + opts_.second;
  }
  // Comes after the report, so that when both are due the counters are sent before Prune can erase
  // their entries.
  if (now >= nextMin_) {
    log::Debug("minute ticker ", fmt::format("{}", telemetry::Ts::FromTime(nextMin_).v));
    metrics_.Prune();
    nextMin_ += opts_.minute;
    if (nextMin_ <= now) nextMin_ = now + opts_.minute;
  }
  return std::min(nextSec_, nextMin_);
}

// What the last, partial second counted would be lost otherwise (end of a capture file).
void MetricsConsumer::Finish(Clock::time_point now) { report(now); }

}  // namespace qm::analytics
