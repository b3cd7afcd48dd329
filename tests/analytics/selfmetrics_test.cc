// The agent's health metrics: the counting rules with synthetic inputs, then the tasks with millisecond ticks
// (how they end, what they send, what they log).
#include "analytics/selfmetrics.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "log/log.h"
#include "log/log_capture.h"
#include "mysql/capabilities.h"

namespace qm::selfmetrics {
namespace {

using namespace std::chrono_literals;
using telemetry::Specimen;

// Name → (value, type) of a sample, for whole-sample comparisons.
std::map<std::string, std::pair<double, char>> Points(const Sample& s) {
  std::map<std::string, std::pair<double, char>> out;
  for (const auto& [name, sp] : s.Points) out[name] = {sp.Value, char(sp.Type)};
  return out;
}

const std::string P = "agents.qm_mysql_query";

TEST(SelfMetricsCounts, SampleStatesAreRunningTotalsAndUnknownStatesAreRejected) {
  DroppedSampleCounts c;
  for (SampleState s : {0, 0, 1, 2, 3, 4, 5, 6, 6, 6, 7}) EXPECT_TRUE(c.Count(s));
  EXPECT_FALSE(c.Count(8));
  EXPECT_FALSE(c.Count(255));
  Sample s;
  c.AddTo(s);
  const std::map<std::string, std::pair<double, char>> want{
      {P + ".samples_sent.tput", {2, 'd'}},        {P + ".samples_failedsend.tput", {1, 'd'}},
      {P + ".samples_audit.tput", {1, 'd'}},       {P + ".samples_important.tput", {1, 'd'}},
      {P + ".samples_ratelimited.tput", {1, 'd'}}, {P + ".samples_dropped.tput", {1, 'd'}},
      {P + ".digests_sent.tput", {3, 'd'}},        {P + ".digests_discarded.tput", {1, 'd'}},
  };
  EXPECT_EQ(Points(s), want);
}

TEST(SelfMetricsCounts, ConnectionEvents) {
  struct Case {
    const char* name;
    std::vector<tcp::ConnectionState> events;
    double open, close, evicted, tracked;
  };
  const Case cases[] = {
      {"none", {}, 0, 0, 0, 0},
      {"open, close, evict; 4 changes nothing", {1, 1, 1, 2, 3, 4, 0}, 3, 1, 1, 1},
      // A connection learnt from the sibling agent closes without having been opened here.
      {"close without open is a negative level", {2}, 0, 1, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionEventCounts counts;
    for (auto e : c.events) counts.Count(e);
    Sample s;
    counts.AddTo(s);
    const std::map<std::string, std::pair<double, char>> want{
        {P + ".connections.open.tput", {c.open, 'd'}},
        {P + ".connections.close.tput", {c.close, 'd'}},
        {P + ".connections.dropped_idle.tput", {c.evicted, 'd'}},
        {P + ".connections.tracked.count", {c.tracked, 'g'}},
    };
    EXPECT_EQ(Points(s), want);
  }
}

// Every blind spot is a running total under the agent's prefix, and the line for offline runs carries the
// same names and values.
TEST(SelfMetricsCounts, BlindSpotsReportTheProcessWideCountersUnderOneNameEach) {
  struct Case {
    std::atomic<uint64_t>* counter;
    std::string name;
    uint64_t add;
  };
  auto& counters = blindSpotCounters();
  const std::vector<Case> cases{
      {&counters.gaps, "capture.gaps", 2},
      {&counters.gapBytes, "capture.gap_bytes", 2896},
      {&counters.droppedOutOfOrder, "capture.held_segments_dropped", 3},
      {&counters.malformedPackets, "decoder.malformed_packets", 4},
      {&counters.resynchronisations, "decoder.resynchronisations", 5},
      {&counters.truncatedPackets, "decoder.truncated_packets", 6},
      {&counters.unmatchedResponses, "decoder.unmatched_responses", 7},
      {&counters.unknownStatements, "decoder.unknown_statements", 8},
      {&counters.encryptedConnections, "connections.encrypted", 9},
  };
  Sample before;
  AddBlindSpots(before);
  for (const Case& c : cases) c.counter->fetch_add(c.add);
  Sample after;
  AddBlindSpots(after);
  const std::string line = BlindSpotLine();
  for (const Case& c : cases) {
    const std::string name = P + "." + c.name + ".tput";
    ASSERT_TRUE(after.Has(name)) << name;
    EXPECT_EQ(after.Get(name).Value - before.Get(name).Value, double(c.add)) << name;
    EXPECT_EQ(after.Get(name).Type, 'd') << name;
    EXPECT_NE(line.find(fmt::format("{}={}", c.name, uint64_t(after.Get(name).Value))), std::string::npos) << line;
  }
  for (const char* consumer : {"metrics", "sampling"}) {
    EXPECT_TRUE(after.Has(P + ".events_dropped." + consumer + ".tput")) << consumer;
  }
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(SelfMetricsCounts, SynResponseTimes) {
  SynResponseCounts c;
  for (auto d : {1000ns, 2000ns, 3500ns}) c.Count(d);
  Sample s;
  c.AddTo(s);
  const std::map<std::string, std::pair<double, char>> want{
      {"host.connections.tput", {3, 'c'}},
      {"host.connections.time_us", {6, 'c'}},
      {"host.connections.latency_us", {2, 'c'}},
  };
  EXPECT_EQ(Points(s), want);

  c.Reset();
  Sample empty;
  c.AddTo(empty);
  const std::map<std::string, std::pair<double, char>> none{
      {"host.connections.tput", {0, 'c'}},
      {"host.connections.time_us", {0, 'c'}},
  };
  EXPECT_EQ(Points(empty), none);
}

TEST(SelfMetricsCounts, RefusedLogins) {
  LoginFailureCounts c;
  for (auto e : {mysql::LoginFailed, mysql::LoginFailed, mysql::LoginBlocked, mysql::LoginOtherError, uint8_t(9)})
    c.Count(e);
  Sample s;
  c.AddTo(s);
  const std::map<std::string, std::pair<double, char>> want{
      {"host.auth.blocked.tput", {1, 'g'}},
      {"host.auth.failure.tput", {2, 'g'}},
      {"host.auth.other.tput", {2, 'g'}},
  };
  EXPECT_EQ(Points(s), want);
}

TEST(SelfMetricsCounts, CaptureCountersCarryOnPastThe32BitWrap) {
  PacketStatTotals t;
  t.Update({.Captured = 10, .Received = 0xFFFFFFF0u, .Dropped = 5, .IfDropped = 1});
  t.Update({.Captured = 20, .Received = 0x10, .Dropped = 5, .IfDropped = 3});
  Sample s;
  t.AddTo(s, "/tmp/Capture File.pcap");  // the name is used as given
  const std::map<std::string, std::pair<double, char>> want{
      {"libpcap./tmp/Capture File.pcap.packets_received.tput", {double(0x100000010ull), 'd'}},
      {"libpcap./tmp/Capture File.pcap.packets_captured.tput", {20, 'd'}},
      {"libpcap./tmp/Capture File.pcap.packets_dropped.tput", {5, 'd'}},
      {"libpcap./tmp/Capture File.pcap.packets_ifdropped.tput", {3, 'd'}},
  };
  EXPECT_EQ(Points(s), want);
}

using CaptureSink = qm::testing::LogCapture;

class SelfMetricsTask : public ::testing::Test {
 protected:
  void SetUp() override { log::UseSink(sink_); }

  // Every sample on the queue until it stays empty a little while.
  std::vector<Sample> Drain() {
    std::vector<Sample> out;
    while (auto s = stats_.TryReceive()) out.push_back(std::move(*s));
    return out;
  }
  // Waits until a sample satisfying pred arrives; fails the test after a generous limit.
  template <typename Pred>
  std::optional<Sample> WaitFor(Pred pred) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (auto s = stats_.ReceiveUntil(limit)) {
      if (pred(*s)) return s;
    }
    ADD_FAILURE() << "no such sample";
    return std::nullopt;
  }

  static constexpr std::chrono::nanoseconds kTick = 2ms;
  static constexpr uint64_t kHost = 123;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  StatsQueue stats_{100000};
};

TEST_F(SelfMetricsTask, DroppedSamplesSendTotalsAndEndWhenTheQueueCloses) {
  Channel<SampleState> states(64);
  std::thread t([&] { TrackDroppedSamples(states, kTick, stats_, kHost, false); });
  for (SampleState s : {0, 0, 6, 9}) ASSERT_TRUE(states.Send(s));
  auto s = WaitFor([&](const Sample& x) { return x.Get(P + ".digests_sent.tput").Value == 1; });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Host, kHost);
  EXPECT_EQ(s->Get(P + ".samples_sent.tput").Value, 2);
  states.Close();
  t.join();
  EXPECT_NE(sink_->Text().find("Unknown Sample status sent to TrackDroppedSamples 9\n"), std::string::npos);
}

TEST_F(SelfMetricsTask, SynTimesArePerTickAndTheirSumsAddUp) {
  Channel<std::chrono::nanoseconds> durations(64);
  std::thread t([&] { SampleSynResponseEvents(durations, kTick, stats_, kHost, false); });
  for (auto d : {1000ns, 2000ns, 3500ns}) ASSERT_TRUE(durations.Send(d));
  // However the events fall into ticks, no connection is counted twice or lost.
  double tput = 0;
  auto s = WaitFor([&](const Sample& x) {
    tput += x.Get("host.connections.tput").Value;
    return tput == 3;
  });
  ASSERT_TRUE(s);
  // Every later tick is empty again: the per-tick counters were reset.
  auto next = WaitFor([](const Sample&) { return true; });
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Get("host.connections.tput").Value, 0);
  EXPECT_FALSE(next->Has("host.connections.latency_us"));
  durations.Close();
  t.join();
}

TEST_F(SelfMetricsTask, DryRunSendsNothing) {
  Channel<tcp::ConnectionState> events(64);
  std::thread t([&] { SampleSnifferEvents(events, kTick, stats_, kHost, true); });
  ASSERT_TRUE(events.Send(tcp::kConnOpened));
  std::this_thread::sleep_for(20ms);
  events.Close();
  t.join();
  EXPECT_TRUE(Drain().empty());
}

// The blind spots go out every tick and once more when the task is stopped, so that what the last moments
// lost is reported too.
TEST_F(SelfMetricsTask, BlindSpotsAreSentEveryTickAndOnceMoreAtTheStop) {
  Channel<int> stop(1);
  std::thread t([&] { SampleBlindSpots(kTick, stats_, kHost, false, stop); });
  ASSERT_TRUE(WaitFor([](const Sample& x) { return x.Has(P + ".capture.gap_bytes.tput"); }));
  (void)Drain();
  blindSpotCounters().malformedPackets.fetch_add(1);
  const double want = double(blindSpotCounters().malformedPackets.load());
  stop.Close();
  t.join();
  const auto rest = Drain();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().Get(P + ".decoder.malformed_packets.tput").Value, want);
}

TEST_F(SelfMetricsTask, LoginTaskWithdrawsTheQueueAndSignalsDoneWhenClosed) {
  Channel<mysql::LoginEvent> logins(64);
  Channel<int> done(0);
  std::atomic<bool> detached{false};
  std::thread t(
      [&] { SampleLoginFailureEvents(logins, kTick, stats_, kHost, false, &done, [&] { detached = true; }); });
  for (auto e : {mysql::LoginFailed, mysql::LoginFailed, mysql::LoginBlocked}) ASSERT_TRUE(logins.Send(e));
  double failures = 0;
  ASSERT_TRUE(WaitFor([&](const Sample& x) {
    failures += x.Get("host.auth.failure.tput").Value;
    return failures == 2;
  }));
  logins.Close();
  EXPECT_FALSE(done.Receive());  // closed, not sent on
  EXPECT_TRUE(detached);
  t.join();
}

TEST_F(SelfMetricsTask, PacketStatsWarnOnErrorsAndEndWithTheSniffer) {
  std::atomic<int> calls{0};
  auto source = [&]() -> Result<capture::Stat> {
    switch (calls++) {
      case 0:
        return capture::Stat{.Captured = 1, .Received = 2, .Dropped = 3, .IfDropped = 4};
      case 1:
        return Error("stats unavailable");
      case 2:
        return capture::Stat{.Captured = 5, .Received = 6, .Dropped = 7, .IfDropped = 8};
      default:
        return Error::Eof();
    }
  };
  SamplePacketStats("eth0", source, kTick, stats_, kHost, false);  // returns at the end of the stream
  const auto got = Drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Get("libpcap.eth0.packets_received.tput").Value, 2);
  EXPECT_EQ(got[1].Get("libpcap.eth0.packets_ifdropped.tput").Value, 8);
  EXPECT_NE(sink_->Text().find("PacketStats:  stats unavailable\n"), std::string::npos);
}

TEST_F(SelfMetricsTask, PacketStatsEndWhenStopped) {
  Channel<int> stop(0);
  std::thread t([&] {
    SamplePacketStats(
        "lo", [] { return Result<capture::Stat>(capture::Stat{}); }, kTick, stats_, kHost, false, &stop);
  });
  ASSERT_TRUE(WaitFor([](const Sample& x) { return x.Has("libpcap.lo.packets_captured.tput"); }));
  stop.Close();
  t.join();
}

}  // namespace
}  // namespace qm::selfmetrics
