#include "analytics/selfmetrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "analytics/fanout.h"
#include "log/log.h"
#include "runtime/blind_spots.h"

namespace qm::selfmetrics {
namespace {

using SysClock = std::chrono::system_clock;

void add(Sample& out, std::string name, double value, uint8_t type) {
  out.Add(telemetry::Specimen{std::move(name), value, type});
}

std::string agentMetric(std::string_view suffix) { return fmt::format("{}{}", kAgentMetricPrefix, suffix); }

// The first tick boundary strictly after now.
SysClock::time_point nextTick(std::chrono::nanoseconds tick) {
  return telemetry::NextBoundary(SysClock::now() + std::chrono::nanoseconds(1), tick);
}

// How long to wait for the tick boundary `next`. Waiting runs on the monotonic clock and never longer than one
// interval, so that a wall clock stepped back (by an administrator or NTP) cannot hold the ticks up.
std::chrono::nanoseconds untilTick(SysClock::time_point next, std::chrono::nanoseconds tick) {
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(next - SysClock::now());
  return std::clamp(left, std::chrono::nanoseconds(0), tick);
}

// Counts events from `in` and calls onTick(tick time) at every tick until `in` is closed and drained. A tick
// that falls due is taken before further events, so that a busy queue cannot hold samples back.
template <typename T, typename OnEvent, typename OnTick>
void countUntilClosed(Channel<T>& in, std::chrono::nanoseconds tick, OnEvent onEvent, OnTick onTick) {
  SysClock::time_point next = nextTick(tick);
  for (;;) {
    const auto now = SysClock::now();
    if (now >= next || next - now > tick) {  // due, or the wall clock went back
      if (now >= next) onTick(now);
      next = nextTick(tick);
      continue;
    }
    if (std::optional<T> v = in.ReceiveUntil(std::chrono::steady_clock::now() + untilTick(next, tick))) {
      onEvent(*v);
    } else if (in.Done()) {
      return;
    }
  }
}

void publish(StatsQueue& stats, Sample s, bool dryRun) {
  // The metric-sample queue is closed last, after every producer has ended; a sample offered to a closed
  // queue has nowhere to go.
  if (!dryRun) (void)stats.Send(std::move(s));
}

}  // namespace

bool DroppedSampleCounts::Count(SampleState s) {
  if (s > kMaxSampleState) return false;
  ++states_[s];
  return true;
}

void DroppedSampleCounts::AddTo(Sample& out) const {
  static constexpr std::string_view kNames[kMaxSampleState + 1] = {
      ".samples_sent.tput",        ".samples_failedsend.tput", ".samples_audit.tput", ".samples_important.tput",
      ".samples_ratelimited.tput", ".samples_dropped.tput",    ".digests_sent.tput",  ".digests_discarded.tput",
  };
  for (size_t i = 0; i <= kMaxSampleState; ++i) add(out, agentMetric(kNames[i]), double(states_[i]), kTotal);
}

namespace {
std::mutex gLastPacketStatsMu;
std::map<std::string, DeviceTotals>& lastPacketStats() {
  static std::map<std::string, DeviceTotals> m;
  return m;
}
std::atomic<uint64_t> gConnOpened{0}, gConnClosed{0}, gConnEvicted{0};
}  // namespace

std::vector<DeviceTotals> LastPacketStats() {
  std::lock_guard<std::mutex> g(gLastPacketStatsMu);
  std::vector<DeviceTotals> out;
  for (const auto& [name, t] : lastPacketStats()) out.push_back(t);
  return out;
}

ConnectionTotals ConnectionEventTotals() {
  return {gConnOpened.load(std::memory_order_relaxed), gConnClosed.load(std::memory_order_relaxed),
          gConnEvicted.load(std::memory_order_relaxed)};
}

void ConnectionEventCounts::Count(tcp::ConnectionState s) {
  switch (s) {
    case tcp::kConnOpened:
      ++opened_;
      break;
    case tcp::kConnClosed:
      ++closed_;
      break;
    case tcp::kConnEvicted:
      ++evicted_;
      break;
    default:
      break;
  }
}

void ConnectionEventCounts::AddTo(Sample& out) const {
  add(out, agentMetric(".connections.dropped_idle.tput"), double(evicted_), kTotal);
  add(out, agentMetric(".connections.open.tput"), double(opened_), kTotal);
  add(out, agentMetric(".connections.close.tput"), double(closed_), kTotal);
  // A connection learnt from the sibling agent sends no open event but does send its close, so the
  // difference can go below zero; it is reported as the signed level it is rather than wrapped near 2^64.
  const int64_t tracked = int64_t(opened_ - closed_ - evicted_);
  add(out, agentMetric(".connections.tracked.count"), double(tracked), kLevel);
}

std::vector<BlindSpot> BlindSpots() {
  const BlindSpotCounters& counters = blindSpotCounters();
  std::vector<BlindSpot> spots;
  spots.reserve(kBlindSpotCounterNames.size() + analytics::kConsumers.size());
  for (const NamedBlindSpotCounter& c : kBlindSpotCounterNames) {
    spots.push_back({c.name, (counters.*c.counter).load(std::memory_order_relaxed)});
  }
  static const std::array<std::string, analytics::kConsumers.size()> kDropNames = [] {
    std::array<std::string, analytics::kConsumers.size()> names;
    for (size_t i = 0; i < names.size(); i++) names[i] = fmt::format("events_dropped.{}", analytics::kConsumers[i]);
    return names;
  }();
  for (size_t i = 0; i < kDropNames.size(); i++) spots.push_back({kDropNames[i], analytics::DroppedEvents(i)});
  return spots;
}

std::string BlindSpotLine() {
  std::string line;
  for (const BlindSpot& b : BlindSpots()) {
    if (!line.empty()) line += ' ';
    fmt::format_to(std::back_inserter(line), "{}={}", b.name, b.value);
  }
  return line;
}

void AddBlindSpots(Sample& out) {
  for (const BlindSpot& b : BlindSpots())
    add(out, agentMetric(fmt::format(".{}.tput", b.name)), double(b.value), kTotal);
}

void SynResponseCounts::Count(std::chrono::nanoseconds d) {
  ++count_;
  totalNanos_ += uint64_t(d.count());
}

void SynResponseCounts::AddTo(Sample& out) const {
  const uint64_t totalMicros = totalNanos_ / 1000;
  add(out, "host.connections.tput", double(count_), kCount);
  add(out, "host.connections.time_us", double(totalMicros), kCount);
  if (count_ > 0) add(out, "host.connections.latency_us", double(totalMicros) / double(count_), kCount);
}

void LoginFailureCounts::Count(mysql::LoginEvent e) {
  switch (e) {
    case mysql::LoginBlocked:
      ++blocked_;
      break;
    case mysql::LoginFailed:
      ++failure_;
      break;
    default:
      ++other_;
      break;
  }
}

void LoginFailureCounts::AddTo(Sample& out) const {
  add(out, "host.auth.blocked.tput", double(blocked_), kLevel);
  add(out, "host.auth.failure.tput", double(failure_), kLevel);
  add(out, "host.auth.other.tput", double(other_), kLevel);
}

void PacketStatTotals::Update(const capture::Stat& s) {
  received_.Update(s.Received);
  captured_.Update(s.Captured);
  dropped_.Update(s.Dropped);
  ifDropped_.Update(s.IfDropped);
}

void PacketStatTotals::AddTo(Sample& out, std::string_view name) const {
  add(out, fmt::format("libpcap.{}.packets_received.tput", name), double(received_.total), kTotal);
  add(out, fmt::format("libpcap.{}.packets_captured.tput", name), double(captured_.total), kTotal);
  add(out, fmt::format("libpcap.{}.packets_dropped.tput", name), double(dropped_.total), kTotal);
  add(out, fmt::format("libpcap.{}.packets_ifdropped.tput", name), double(ifDropped_.total), kTotal);
}

void TrackDroppedSamples(Channel<SampleState>& states, std::chrono::nanoseconds tick, StatsQueue& stats, uint64_t host,
                         bool dryRun) {
  DroppedSampleCounts counts;
  countUntilClosed(
      states, tick,
      [&](SampleState s) {
        if (!counts.Count(s)) log::Warnln("Unknown Sample status sent to TrackDroppedSamples", int(s));
      },
      [&](SysClock::time_point) {
        Sample out{host, telemetry::Ts::Now(), {}};
        counts.AddTo(out);
        publish(stats, std::move(out), dryRun);
      });
}

void SampleSnifferEvents(Channel<tcp::ConnectionState>& events, std::chrono::nanoseconds tick, StatsQueue& stats,
                         uint64_t host, bool dryRun) {
  ConnectionEventCounts counts;
  countUntilClosed(
      events, tick,
      [&](tcp::ConnectionState s) {
        counts.Count(s);
        if (s == tcp::kConnOpened) gConnOpened.fetch_add(1, std::memory_order_relaxed);
        if (s == tcp::kConnClosed) gConnClosed.fetch_add(1, std::memory_order_relaxed);
        if (s == tcp::kConnEvicted) gConnEvicted.fetch_add(1, std::memory_order_relaxed);
      },
      [&](SysClock::time_point) {
        Sample out{host, telemetry::Ts::Now(), {}};
        counts.AddTo(out);
        publish(stats, std::move(out), dryRun);
      });
}

void SampleSynResponseEvents(Channel<std::chrono::nanoseconds>& durations, std::chrono::nanoseconds tick,
                             StatsQueue& stats, uint64_t host, bool dryRun) {
  SynResponseCounts counts;
  countUntilClosed(
      durations, tick, [&](std::chrono::nanoseconds d) { counts.Count(d); },
      [&](SysClock::time_point at) {
        Sample out{host, telemetry::Ts::FromTime(at), {}};
        counts.AddTo(out);
        publish(stats, std::move(out), dryRun);
        counts.Reset();
      });
}

namespace {

// Calls onTick at every tick boundary until it returns false or `stop` (may be null) is closed.
template <typename OnTick>
void everyTick(std::chrono::nanoseconds tick, Channel<int>* stop, OnTick onTick) {
  SysClock::time_point next = nextTick(tick);
  for (;;) {
    const auto now = SysClock::now();
    if (now < next && next - now <= tick) {
      const auto wait = std::chrono::steady_clock::now() + untilTick(next, tick);
      if (stop != nullptr) {
        if (stop->ReceiveUntil(wait) || stop->Closed()) return;
      } else {
        std::this_thread::sleep_until(wait);
      }
      continue;
    }
    const bool due = now >= next;
    next = nextTick(tick);
    if (!due) continue;  // the wall clock went back: wait for the next boundary instead
    if (!onTick()) return;
  }
}

}  // namespace

void SamplePacketStats(const std::string& interfaceName, std::function<Result<capture::Stat>()> getStats,
                       std::chrono::nanoseconds tick, StatsQueue& stats, uint64_t host, bool dryRun,
                       Channel<int>* stop) {
  PacketStatTotals totals;
  everyTick(tick, stop, [&] {
    Sample out{host, telemetry::Ts::Now(), {}};
    Result<capture::Stat> st = getStats();
    if (!st.Ok()) {
      if (st.Err().IsEof()) return false;
      log::Warnln("PacketStats: ", st.Err());
      return true;
    }
    totals.Update(*st);
    totals.AddTo(out, interfaceName);
    {
      std::lock_guard<std::mutex> g(gLastPacketStatsMu);
      lastPacketStats()[interfaceName] =
          DeviceTotals{interfaceName, totals.Received(), totals.Captured(), totals.Dropped(), totals.IfDropped()};
    }
    publish(stats, std::move(out), dryRun);
    return true;
  });
}

void SampleBlindSpots(std::chrono::nanoseconds tick, StatsQueue& stats, uint64_t host, bool dryRun,
                      Channel<int>& stop) {
  auto send = [&] {
    Sample out{host, telemetry::Ts::Now(), {}};
    AddBlindSpots(out);
    publish(stats, std::move(out), dryRun);
    return true;
  };
  everyTick(tick, &stop, send);
  send();  // what the last moments of capture lost is reported too
}

void SamplePacketStats(const std::string& interfaceName, std::shared_ptr<tcp::TcpConnectionSniffer> sniffer,
                       std::chrono::nanoseconds tick, StatsQueue& stats, uint64_t host, bool dryRun,
                       Channel<int>* stop) {
  SamplePacketStats(
      interfaceName, [sniffer = std::move(sniffer)] { return sniffer->GetPacketStats(); }, tick, stats, host, dryRun,
      stop);
}

void SampleLoginFailureEvents(Channel<mysql::LoginEvent>& events, std::chrono::nanoseconds tick, StatsQueue& stats,
                              uint64_t host, bool dryRun, Channel<int>* done, std::function<void()> detach) {
  LoginFailureCounts counts;
  countUntilClosed(
      events, tick, [&](mysql::LoginEvent e) { counts.Count(e); },
      [&](SysClock::time_point at) {
        Sample out{host, telemetry::Ts::FromTime(at), {}};
        counts.AddTo(out);
        publish(stats, std::move(out), dryRun);
        counts.Reset();
      });
  if (detach) detach();
  if (done != nullptr) done->Close();
}

}  // namespace qm::selfmetrics
