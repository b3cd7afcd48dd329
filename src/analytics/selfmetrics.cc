/*
 * Counts events reported from other threads and, on Tick, turns them into telemetry samples for
 * the stats queue. Tick reads running totals through AddTo and empties interval counters through
 * TakeInto, then hands the samples to publish, which drops them in a dry run. Capture statistics
 * are pulled instead: Tick calls the getter given to AddCapture and widens its counters. Packet
 * totals and connection counts also go into process-wide state, which LastPacketStats and
 * ConnectionEventTotals read without a SelfMetrics object.
 */
#include "analytics/selfmetrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "analytics/fanout.h"
#include "log/log.h"
#include "runtime/blind_spots.h"

namespace qm::selfmetrics {
namespace {

void add(Sample& out, std::string name, double value, uint8_t type) {
  out.Add(telemetry::Specimen{std::move(name), value, type});
}

std::string agentMetric(std::string_view suffix) { return fmt::format("{}{}", kAgentMetricPrefix, suffix); }

}  // namespace

// SampleState is a plain byte, so values 8 to 255 can arrive; the bound is checked first because s
// indexes the array. Relaxed order is enough, as no other data is published through the counter.
bool DroppedSampleCounts::Count(SampleState s) {
  if (s > kMaxSampleState) return false;
  states_[s].fetch_add(1, std::memory_order_relaxed);
  return true;
}

void DroppedSampleCounts::AddTo(Sample& out) const {
  // The position of a name is the state's number: index 4 is rate limited, index 7 a discarded
  // digest. A new state needs its name at the matching index and a higher kMaxSampleState.
  static constexpr std::string_view kNames[kMaxSampleState + 1] = {
      ".samples_sent.tput",        ".samples_failedsend.tput", ".samples_audit.tput", ".samples_important.tput",
      ".samples_ratelimited.tput", ".samples_dropped.tput",    ".digests_sent.tput",  ".digests_discarded.tput",
  };
  for (size_t i = 0; i <= kMaxSampleState; ++i) {
    add(out, agentMetric(kNames[i]), double(states_[i].load(std::memory_order_relaxed)), kTotal);
  }
}

namespace {
// Guards the map returned by lastPacketStats(); hold it for as long as a reference into the map is
// used.
std::mutex gLastPacketStatsMu;
std::map<std::string, DeviceTotals>& lastPacketStats() {
  static std::map<std::string, DeviceTotals> m;
  return m;
}
// Process-wide counterparts of ConnectionEventCounts: SelfMetrics::ConnectionEvent raises both, so
// these add up over all SelfMetrics objects.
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
      opened_.fetch_add(1, std::memory_order_relaxed);
      break;
    case tcp::kConnClosed:
      closed_.fetch_add(1, std::memory_order_relaxed);
      break;
    case tcp::kConnEvicted:
      evicted_.fetch_add(1, std::memory_order_relaxed);
      break;
    default:
      break;
  }
}

void ConnectionEventCounts::AddTo(Sample& out) const {
  // Three separate loads, not one snapshot: an event counted in between may show in one figure and
  // not in another. Each counter is read once so that the tracked level agrees with the totals
  // sent beside it.
  const uint64_t opened = opened_.load(std::memory_order_relaxed);
  const uint64_t closed = closed_.load(std::memory_order_relaxed);
  const uint64_t evicted = evicted_.load(std::memory_order_relaxed);
  add(out, agentMetric(".connections.dropped_idle.tput"), double(evicted), kTotal);
  add(out, agentMetric(".connections.open.tput"), double(opened), kTotal);
  add(out, agentMetric(".connections.close.tput"), double(closed), kTotal);
  // A connection learnt from the sibling agent sends no open event but does send its close, so the
  // difference can go below zero; it is reported as the signed level it is rather than wrapped near 2^64.
  const int64_t tracked = int64_t(opened - closed - evicted);
  add(out, agentMetric(".connections.tracked.count"), double(tracked), kLevel);
}

std::vector<BlindSpot> BlindSpots() {
  const BlindSpotCounters& counters = blindSpotCounters();
  std::vector<BlindSpot> spots;
  spots.reserve(kBlindSpotCounterNames.size() + analytics::kConsumers.size());
  for (const NamedBlindSpotCounter& c : kBlindSpotCounterNames) {
    spots.push_back({c.name, (counters.*c.counter).load(std::memory_order_relaxed)});
  }
  // BlindSpot holds only a string_view, so the composed names need storage that outlives the
  // returned vector. The static array is built on first use and keeps the order of kConsumers,
  // since DroppedEvents is asked by the same index.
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
  std::lock_guard<std::mutex> g(mu_);
  ++count_;
  totalNanos_ += uint64_t(d.count());
}

void SynResponseCounts::AddTo(Sample& out) const {
  uint64_t count = 0, totalNanos = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    count = count_;
    totalNanos = totalNanos_;
  }
  // Nanoseconds are summed first and cut to microseconds once, so that fractions are not lost per
  // connection: two waits of 1500 ns give 3 us in total and a latency of 1.5 us.
  const uint64_t totalMicros = totalNanos / 1000;
  add(out, "host.connections.tput", double(count), kCount);
  add(out, "host.connections.time_us", double(totalMicros), kCount);
  if (count > 0) add(out, "host.connections.latency_us", double(totalMicros) / double(count), kCount);
}

void SynResponseCounts::Reset() {
  std::lock_guard<std::mutex> g(mu_);
  count_ = totalNanos_ = 0;
}

// Moves the figures into a local object under the lock and adds them to the sample after letting
// it go, so Count waits only for two swaps. Calling this object's own AddTo with mu_ held would
// deadlock, since std::mutex is not recursive.
void SynResponseCounts::TakeInto(Sample& out) {
  SynResponseCounts interval;
  {
    std::lock_guard<std::mutex> g(mu_);
    interval.count_ = std::exchange(count_, 0);
    interval.totalNanos_ = std::exchange(totalNanos_, 0);
  }
  interval.AddTo(out);
}

void LoginFailureCounts::Count(mysql::LoginEvent e) {
  switch (e) {
    case mysql::LoginBlocked:
      blocked_.fetch_add(1, std::memory_order_relaxed);
      break;
    case mysql::LoginFailed:
      failure_.fetch_add(1, std::memory_order_relaxed);
      break;
    default:
      other_.fetch_add(1, std::memory_order_relaxed);
      break;
  }
}

void LoginFailureCounts::AddTo(Sample& out) const {
  add(out, "host.auth.blocked.tput", double(blocked_.load(std::memory_order_relaxed)), kLevel);
  add(out, "host.auth.failure.tput", double(failure_.load(std::memory_order_relaxed)), kLevel);
  add(out, "host.auth.other.tput", double(other_.load(std::memory_order_relaxed)), kLevel);
}

void LoginFailureCounts::Reset() {
  blocked_ = 0;
  failure_ = 0;
  other_ = 0;
}

// Each counter is read and zeroed by one exchange; a load followed by a store of zero would drop a
// login counted between the two.
void LoginFailureCounts::TakeInto(Sample& out) {
  add(out, "host.auth.blocked.tput", double(blocked_.exchange(0, std::memory_order_relaxed)), kLevel);
  add(out, "host.auth.failure.tput", double(failure_.exchange(0, std::memory_order_relaxed)), kLevel);
  add(out, "host.auth.other.tput", double(other_.exchange(0, std::memory_order_relaxed)), kLevel);
}

// Differences between readings are taken modulo 2^32: after 4294967290 a reading of 5 adds 11. The
// first reading counts in full, as last starts at 0. Updates must come often enough that no
// counter advances by 2^32 or more between two of them.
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

SelfMetrics::SelfMetrics(StatsQueue& stats, uint64_t host, bool dryRun, bool synResponses)
    : stats_(stats), host_(host), dryRun_(dryRun), synResponses_(synResponses) {}

void SelfMetrics::SampleOutcome(SampleState s) {
  if (!states_.Count(s)) log::Warnln("Unknown Sample status sent to TrackDroppedSamples", int(s));
}

void SelfMetrics::ConnectionEvent(tcp::ConnectionState s) {
  connections_.Count(s);
  if (s == tcp::kConnOpened) gConnOpened.fetch_add(1, std::memory_order_relaxed);
  if (s == tcp::kConnClosed) gConnClosed.fetch_add(1, std::memory_order_relaxed);
  if (s == tcp::kConnEvicted) gConnEvicted.fetch_add(1, std::memory_order_relaxed);
}

void SelfMetrics::SynResponse(std::chrono::nanoseconds d) { syn_.Count(d); }

void SelfMetrics::LoginEvent(mysql::LoginEvent e) { logins_.Count(e); }

// Tick later calls getStats with capturesMu_ held, so getStats must not call AddCapture itself.
// The totals start at zero for a new source, even when its name was used before.
void SelfMetrics::AddCapture(std::string interfaceName, std::function<Result<capture::Stat>()> getStats) {
  std::lock_guard<std::mutex> g(capturesMu_);
  captures_.push_back({std::move(interfaceName), std::move(getStats), {}});
}

void SelfMetrics::AddCapture(std::string interfaceName, std::shared_ptr<tcp::TcpConnectionSniffer> sniffer) {
  AddCapture(std::move(interfaceName), [sniffer = std::move(sniffer)] { return sniffer->GetPacketStats(); });
}

void SelfMetrics::publish(Sample s) {
  // The metric-sample queue is closed last, after every producer has ended; a sample offered to a closed
  // queue has nowhere to go.
  if (!dryRun_) (void)stats_.Send(std::move(s));
}

// Has work to do in dry runs too: it empties the interval counters and refreshes the process-wide
// packet figures. Running totals are stamped with the current time, interval counts with `at`, the
// boundary that closes their interval.
void SelfMetrics::Tick(std::chrono::system_clock::time_point at) {
  {
    Sample out{host_, telemetry::Ts::Now(), {}};
    states_.AddTo(out);
    publish(std::move(out));
  }
  {
    Sample out{host_, telemetry::Ts::Now(), {}};
    connections_.AddTo(out);
    publish(std::move(out));
  }
  if (synResponses_) {
    Sample out{host_, telemetry::Ts::FromTime(at), {}};
    syn_.TakeInto(out);
    publish(std::move(out));
  }
  {
    Sample out{host_, telemetry::Ts::FromTime(at), {}};
    logins_.TakeInto(out);
    publish(std::move(out));
  }
  // Sent once the captures' lock is let go: a full metric-sample queue must not hold up AddCapture.
  std::vector<Sample> packets;
  {
    std::lock_guard<std::mutex> g(capturesMu_);
    std::erase_if(captures_, [&](CaptureSource& c) { return !samplePackets(c, packets); });
  }
  for (Sample& s : packets) publish(std::move(s));
  sendBlindSpots();
}

void SelfMetrics::Finish() { sendBlindSpots(); }

bool SelfMetrics::samplePackets(CaptureSource& c, std::vector<Sample>& out) {
  Sample s{host_, telemetry::Ts::Now(), {}};
  Result<capture::Stat> st = c.getStats();
  if (!st.Ok()) {
    // End of stream removes the source, while its last figures stay in lastPacketStats. Other
    // errors keep it for the next tick with its totals untouched; the next good reading then
    // covers the gap, as the difference is taken from the last good one.
    if (st.Err().IsEof()) return false;
    log::Warnln("PacketStats: ", st.Err());
    return true;
  }
  c.totals.Update(*st);
  c.totals.AddTo(s, c.name);
  {
    // Taken while Tick already holds capturesMu_, so code that needs both must lock in that order.
    // Entries are keyed by name: sources with the same name share one entry, and the last one
    // sampled fills it.
    std::lock_guard<std::mutex> g(gLastPacketStatsMu);
    lastPacketStats()[c.name] =
        DeviceTotals{c.name, c.totals.Received(), c.totals.Captured(), c.totals.Dropped(), c.totals.IfDropped()};
  }
  out.push_back(std::move(s));
  return true;
}

void SelfMetrics::sendBlindSpots() {
  Sample out{host_, telemetry::Ts::Now(), {}};
  AddBlindSpots(out);
  publish(std::move(out));
}

}  // namespace qm::selfmetrics
