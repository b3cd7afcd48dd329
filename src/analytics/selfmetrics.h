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

// Running totals of connection events, and the encrypted connections the decoder has seen (when a source for
// them is given).
class ConnectionEventCounts {
 public:
  void Count(tcp::ConnectionState s);
  void AddTo(Sample& out, const std::function<uint64_t()>& encrypted) const;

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
class PacketStatTotals {
 public:
  void Update(const capture::Stat& s);
  void AddTo(Sample& out, std::string_view interfaceName) const;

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

// The tasks. `tick` is the interval between samples (one second in the agent); ticks fall on its multiples of
// the wall clock. `stats` is never closed here. With `dryRun` nothing is sent, but per-interval counters are
// still reset.

// Ends when `states` is closed and drained.
void TrackDroppedSamples(Channel<SampleState>& states, std::chrono::nanoseconds tick, StatsQueue& stats, uint64_t host,
                         bool dryRun);

// Ends when `events` is closed and drained. `encryptedConnections`, when given, is read at every tick.
void SampleSnifferEvents(Channel<tcp::ConnectionState>& events, std::chrono::nanoseconds tick, StatsQueue& stats,
                         uint64_t host, bool dryRun, std::function<uint64_t()> encryptedConnections = {});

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

// Ends when `events` is closed and drained; then `detach` (may be empty) withdraws the queue from the
// decoders, so that later refused logins are not queued, and `done` (may be null) is closed.
void SampleLoginFailureEvents(Channel<mysql::LoginEvent>& events, std::chrono::nanoseconds tick, StatsQueue& stats,
                              uint64_t host, bool dryRun, Channel<int>* done, std::function<void()> detach);

}  // namespace qm::selfmetrics
