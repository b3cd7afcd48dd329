// The agent's own health metrics: what happened to samples and digests, connections opened, closed and
// evicted from the tracking table, encrypted connections the decoder cannot read, how long new connections
// waited for the server's first answer, what the capture library counted per device, and refused logins.
// Without them a DBA cannot tell "the server was quiet" from "the agent missed it".
//
// The producers (the capture, the decoders, the sampling task) count into the counters here from their own
// threads, with an atomic add and never a wait, so that nothing they report can hold them up. One task, woken
// once a second on the second, turns the counters into one metric sample per source on the metric-sample
// queue. The counting rules are separate classes so that they can be checked without threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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

// Connection events since the process started.
struct ConnectionTotals {
  uint64_t opened = 0, closed = 0, evicted = 0;
};

// Running totals of sample states. Counted from one task, read from another.
class DroppedSampleCounts {
 public:
  // False (and nothing counted) for a state that does not exist.
  [[nodiscard]] bool Count(SampleState s);
  void AddTo(Sample& out) const;

 private:
  std::atomic<uint64_t> states_[kMaxSampleState + 1] = {};
};

// Running totals of connection events. Counted from any number of tasks, read from another.
class ConnectionEventCounts {
 public:
  void Count(tcp::ConnectionState s);
  void AddTo(Sample& out) const;

 private:
  std::atomic<uint64_t> opened_{0}, closed_{0}, evicted_{0};
};

// SYN-to-answer times of new connections within one interval. The count and the sum are taken together, so
// that a connection is never in one second's count and the next second's sum.
class SynResponseCounts {
 public:
  void Count(std::chrono::nanoseconds d);
  void AddTo(Sample& out) const;
  void Reset();
  // AddTo and Reset as one step.
  void TakeInto(Sample& out);

 private:
  mutable std::mutex mu_;
  uint64_t count_ = 0, totalNanos_ = 0;
};

// Refused logins within one interval. Counted from any number of tasks, read from another.
class LoginFailureCounts {
 public:
  void Count(mysql::LoginEvent e);
  void AddTo(Sample& out) const;
  void Reset();
  // AddTo and Reset as one step: a login counted meanwhile goes into the next interval, never lost.
  void TakeInto(Sample& out);

 private:
  std::atomic<uint64_t> blocked_{0}, failure_{0}, other_{0};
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

// The figures of the self-metrics as last sampled, for readers outside them (the metrics page): the capture
// statistics per device and the connection events counted since the process started.
struct DeviceTotals {
  std::string name;
  uint64_t received = 0, captured = 0, dropped = 0, ifDropped = 0;
};
[[nodiscard]] std::vector<DeviceTotals> LastPacketStats();
[[nodiscard]] ConnectionTotals ConnectionEventTotals();

// The per-second self-metrics of the agent. The producers call the counting functions from their own
// threads; Tick, called once a second by one task, sends one sample per source on `stats` (waiting for room there),
// unless in a dry run; per-interval counters are reset at every tick, dry run or not. `stats` is never closed
// here.
class SelfMetrics {
 public:
  // `synResponses`: whether connection latency is measured (its sample is sent only then).
  SelfMetrics(StatsQueue& stats, uint64_t host, bool dryRun, bool synResponses);
  SelfMetrics(const SelfMetrics&) = delete;
  SelfMetrics& operator=(const SelfMetrics&) = delete;

  // What the producers call for each event.
  void SampleOutcome(SampleState s);  // an unknown state is logged, not counted
  void ConnectionEvent(tcp::ConnectionState s);
  void SynResponse(std::chrono::nanoseconds d);
  void LoginEvent(mysql::LoginEvent e);

  // Samples a capture's statistics at every tick from now on, until it reports the end of its stream.
  void AddCapture(std::string interfaceName, std::function<Result<capture::Stat>()> getStats);
  void AddCapture(std::string interfaceName, std::shared_ptr<tcp::TcpConnectionSniffer> sniffer);

  // One tick at `at` (a second's boundary): sample states, connection events, SYN-to-answer times (when
  // measured), refused logins, each capture's statistics, the blind spots.
  void Tick(std::chrono::system_clock::time_point at);
  // After the captures and the sampling task have ended: the blind spots once more, so that what the last
  // moments of capture lost is reported too.
  void Finish();

 private:
  struct CaptureSource {
    std::string name;
    std::function<Result<capture::Stat>()> getStats;
    PacketStatTotals totals;
  };
  void publish(Sample s);
  // Adds the capture's sample to `out`; false once the capture has ended.
  bool samplePackets(CaptureSource& c, std::vector<Sample>& out);
  void sendBlindSpots();

  StatsQueue& stats_;
  const uint64_t host_;
  const bool dryRun_;
  const bool synResponses_;
  DroppedSampleCounts states_;
  ConnectionEventCounts connections_;
  SynResponseCounts syn_;
  LoginFailureCounts logins_;
  std::mutex capturesMu_;  // AddCapture comes from the driver while the tick runs
  std::vector<CaptureSource> captures_;
};

}  // namespace qm::selfmetrics
