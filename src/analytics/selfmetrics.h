// The agent's own health metrics: what happened to samples and digests, connections opened, closed and
// evicted from the tracking table, encrypted connections the decoder cannot read, how long new connections
// waited for the server's first answer, what the capture library counted per device, and refused logins.
// Without them a DBA cannot tell "the server was quiet" from "the agent missed it".
//
// Each source has one small task that counts events from its queue and, once per tick, turns its counters
// into one metric sample on the metric-sample queue. The counting rules are separate classes so that they can
// be checked without threads; the tasks only add the waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/pcap.h"
#include "mysql/query_event.h"
#include "runtime/channel.h"
#include "runtime/error.h"
#include "runtime/telemetry.h"
#include "tcp/sniffer.h"

namespace qm::selfmetrics {

using telemetry::Sample;
using StatsQueue = Channel<Sample>;

// The outcome of the sampling task for one event (0 sent ... 7 digest discarded).
using SampleState = uint8_t;
inline constexpr SampleState kMaxSampleState = 7;

// "agents." followed by the agent's metric-name component.
inline constexpr std::string_view kAgentMetricPrefix = "agents.qm_mysql_query";

inline constexpr uint8_t kCount = 'c';  // count for this interval
inline constexpr uint8_t kTotal = 'd';  // running total
inline constexpr uint8_t kLevel = 'g';  // level

// Running totals of sample states.
class DroppedSampleCounts {
 public:
  // False (and nothing counted) for a state that does not exist.
  [[nodiscard]] bool Count(SampleState s);
  void AddTo(Sample& out) const;

 private:
  uint64_t states_[kMaxSampleState + 1] = {};
};

// Running totals of connection events.
class ConnectionEventCounts {
 public:
  void Count(tcp::ConnectionState s);
  void AddTo(Sample& out) const;

 private:
  uint64_t opened_ = 0, closed_ = 0, evicted_ = 0;
};

// SYN-to-answer times of new connections within one interval.
class SynResponseCounts {
 public:
  void Count(std::chrono::nanoseconds d);
  void AddTo(Sample& out) const;
  void Reset() { *this = {}; }

 private:
  uint64_t count_ = 0, totalNanos_ = 0;
};

// Refused logins within one interval.
class LoginFailureCounts {
 public:
  void Count(mysql::LoginEvent e);
  void AddTo(Sample& out) const;
  void Reset() { *this = {}; }

 private:
  uint64_t blocked_ = 0, failure_ = 0, other_ = 0;
};

// The capture library's counters are 32 bits wide and wrap on a busy link within hours; the reported running
// totals carry on past the wrap instead of falling back to small numbers.
// What the agent could not see, or saw and had to give up, since the process started: holes in the captured
// streams, held segments dropped, packets the decoder could not read, executions of statements whose prepare
// it never saw, encrypted connections, and query events a full consumer lost. Each is named as its
// self-metric's suffix (after kAgentMetricPrefix and before ".tput"); the README's table explains them.
struct BlindSpot {
  std::string_view name;
  uint64_t value = 0;
};
[[nodiscard]] std::vector<BlindSpot> BlindSpots();
// The blind spots as one line of name=value pairs, for the end of an offline run.
[[nodiscard]] std::string BlindSpotLine();
// The blind spots as running totals, one specimen each.
void AddBlindSpots(Sample& out);

class PacketStatTotals {
 public:
  void Update(const capture::Stat& s);
  void AddTo(Sample& out, std::string_view interfaceName) const;
  uint64_t Received() const { return received_.total; }
  uint64_t Captured() const { return captured_.total; }
  uint64_t Dropped() const { return dropped_.total; }
  uint64_t IfDropped() const { return ifDropped_.total; }

 private:
  struct Wide {
    uint32_t last = 0;
    uint64_t total = 0;
    void Update(uint32_t v) {
      total += uint32_t(v - last);
      last = v;
    }
  };
  Wide received_, captured_, dropped_, ifDropped_;
};

// The figures of the sampling tasks as last sampled, for readers outside them (the metrics page): the capture
// statistics per device and the connection events counted since the process started.
struct DeviceTotals {
  std::string name;
  uint64_t received = 0, captured = 0, dropped = 0, ifDropped = 0;
};
[[nodiscard]] std::vector<DeviceTotals> LastPacketStats();
struct ConnectionTotals {
  uint64_t opened = 0, closed = 0, evicted = 0;
};
[[nodiscard]] ConnectionTotals ConnectionEventTotals();

// The tasks. `tick` is the interval between samples (one second in the agent); ticks fall on its multiples of
// the wall clock. `stats` is never closed here. With `dryRun` nothing is sent, but per-interval counters are
// still reset.

// Ends when `states` is closed and drained.
void TrackDroppedSamples(Channel<SampleState>& states, std::chrono::nanoseconds tick, StatsQueue& stats, uint64_t host,
                         bool dryRun);

// Ends when `events` is closed and drained.
void SampleSnifferEvents(Channel<tcp::ConnectionState>& events, std::chrono::nanoseconds tick, StatsQueue& stats,
                         uint64_t host, bool dryRun);

// Ends when `durations` is closed and drained.
void SampleSynResponseEvents(Channel<std::chrono::nanoseconds>& durations, std::chrono::nanoseconds tick,
                             StatsQueue& stats, uint64_t host, bool dryRun);

// Asks for the capture statistics at every tick. Ends when the source reports the end of its stream (the
// sniffer has stopped) or when `stop` (may be null) is closed.
void SamplePacketStats(const std::string& interfaceName, std::function<Result<capture::Stat>()> getStats,
                       std::chrono::nanoseconds tick, StatsQueue& stats, uint64_t host, bool dryRun,
                       Channel<int>* stop = nullptr);
void SamplePacketStats(const std::string& interfaceName, std::shared_ptr<tcp::TcpConnectionSniffer> sniffer,
                       std::chrono::nanoseconds tick, StatsQueue& stats, uint64_t host, bool dryRun,
                       Channel<int>* stop = nullptr);

// Sends the blind spots at every tick. Ends when `stop` is closed.
void SampleBlindSpots(std::chrono::nanoseconds tick, StatsQueue& stats, uint64_t host, bool dryRun, Channel<int>& stop);

// Ends when `events` is closed and drained; then `detach` (may be empty) withdraws the queue from the
// decoders, so that later refused logins are not queued, and `done` (may be null) is closed.
void SampleLoginFailureEvents(Channel<mysql::LoginEvent>& events, std::chrono::nanoseconds tick, StatsQueue& stats,
                              uint64_t host, bool dryRun, Channel<int>* done, std::function<void()> detach);

}  // namespace qm::selfmetrics
