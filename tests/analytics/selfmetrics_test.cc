// The agent's health metrics: the counting rules with synthetic inputs, then the ticks of the one task that
// sends them (what each tick sends, what is reset, what is logged), driven by the test without a clock, and
// counting from many threads at once.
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

class SelfMetricsTick : public ::testing::Test {
 protected:
  void SetUp() override { log::UseSink(sink_); }

  std::vector<Sample> Drain() {
    std::vector<Sample> out;
    while (auto s = stats_.TryReceive()) out.push_back(std::move(*s));
    return out;
  }
  // The one sample of a tick that carries the metric.
  static const Sample& With(const std::vector<Sample>& samples, const std::string& metric) {
    const Sample* found = nullptr;
    for (const Sample& s : samples) {
      if (!s.Has(metric)) continue;
      EXPECT_EQ(found, nullptr) << metric << " in two samples of one tick";
      found = &s;
    }
    static const Sample none;
    EXPECT_NE(found, nullptr) << metric;
    return found ? *found : none;
  }

  static constexpr uint64_t kHost = 123;
  const std::chrono::system_clock::time_point at_ = std::chrono::system_clock::time_point(1700000000s);
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  StatsQueue stats_{1000};
};

// Every source is one sample per tick; running totals stay, per-second counters start again at zero.
TEST_F(SelfMetricsTick, EachSourceSendsOneSamplePerTick) {
  SelfMetrics m(stats_, kHost, false, true);
  for (SampleState st : {0, 0, 6, 9}) m.SampleOutcome(st);
  for (auto e : {tcp::kConnOpened, tcp::kConnOpened, tcp::kConnClosed}) m.ConnectionEvent(e);
  for (auto d : {1000ns, 2000ns, 3500ns}) m.SynResponse(d);
  for (auto e : {mysql::LoginFailed, mysql::LoginFailed, mysql::LoginBlocked}) m.LoginEvent(e);
  m.Tick(at_);
  const auto first = Drain();
  ASSERT_EQ(first.size(), 5u);  // states, connections, SYN times, logins, blind spots
  for (const Sample& s : first) EXPECT_EQ(s.Host, kHost);
  EXPECT_EQ(With(first, P + ".samples_sent.tput").Get(P + ".samples_sent.tput").Value, 2);
  EXPECT_EQ(With(first, P + ".digests_sent.tput").Get(P + ".digests_sent.tput").Value, 1);
  EXPECT_EQ(With(first, P + ".connections.tracked.count").Get(P + ".connections.tracked.count").Value, 1);
  const Sample& syn = With(first, "host.connections.tput");
  EXPECT_EQ(syn.Get("host.connections.tput").Value, 3);
  EXPECT_EQ(syn.Get("host.connections.latency_us").Value, 2);
  EXPECT_EQ(syn.Timestamp, telemetry::Ts::FromTime(at_));
  const Sample& logins = With(first, "host.auth.failure.tput");
  EXPECT_EQ(logins.Get("host.auth.failure.tput").Value, 2);
  EXPECT_EQ(logins.Get("host.auth.blocked.tput").Value, 1);
  EXPECT_EQ(logins.Timestamp, telemetry::Ts::FromTime(at_));
  (void)With(first, P + ".capture.gaps.tput");
  EXPECT_NE(sink_->Text().find("Unknown Sample status sent to TrackDroppedSamples 9\n"), std::string::npos);

  m.Tick(at_ + 1s);
  const auto second = Drain();
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(With(second, P + ".samples_sent.tput").Get(P + ".samples_sent.tput").Value, 2);
  EXPECT_EQ(With(second, P + ".connections.open.tput").Get(P + ".connections.open.tput").Value, 2);
  const Sample& quietSyn = With(second, "host.connections.tput");
  EXPECT_EQ(quietSyn.Get("host.connections.tput").Value, 0);
  EXPECT_FALSE(quietSyn.Has("host.connections.latency_us"));
  EXPECT_EQ(With(second, "host.auth.failure.tput").Get("host.auth.failure.tput").Value, 0);
}

// Without connection latency measured there is no SYN sample; in a dry run nothing is sent, but the
// per-second counters are still reset at every tick.
TEST_F(SelfMetricsTick, DryRunSendsNothingButStillResets) {
  SelfMetrics dry(stats_, kHost, true, true);
  dry.LoginEvent(mysql::LoginFailed);
  dry.Tick(at_);
  dry.Finish();
  EXPECT_TRUE(Drain().empty());

  SelfMetrics noSyn(stats_, kHost, false, false);
  noSyn.Tick(at_);
  const auto got = Drain();
  EXPECT_EQ(got.size(), 4u);
  for (const Sample& s : got) EXPECT_FALSE(s.Has("host.connections.tput"));
}

// A capture is sampled at every tick until it reports the end of its stream; an error is logged and sends
// nothing for that tick.
TEST_F(SelfMetricsTick, CapturesAreSampledUntilTheirStreamEnds) {
  SelfMetrics m(stats_, kHost, false, false);
  int calls = 0;
  m.AddCapture("eth0", [&]() -> Result<capture::Stat> {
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
  });
  std::vector<double> received;
  for (int i = 0; i < 5; i++) {
    m.Tick(at_ + std::chrono::seconds(i));
    for (const Sample& s : Drain()) {
      if (s.Has("libpcap.eth0.packets_received.tput")) {
        received.push_back(s.Get("libpcap.eth0.packets_received.tput").Value);
      }
    }
  }
  EXPECT_EQ(received, (std::vector<double>{2, 6}));
  EXPECT_EQ(calls, 4);  // not asked again after the end of its stream
  EXPECT_NE(sink_->Text().find("PacketStats:  stats unavailable\n"), std::string::npos);
  const auto last = LastPacketStats();
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back().ifDropped, 8u);
}

// The blind spots go out at every tick and once more at the finish, so that what the last moments lost is
// reported too.
TEST_F(SelfMetricsTick, FinishSendsTheBlindSpotsOnceMore) {
  SelfMetrics m(stats_, kHost, false, false);
  m.Tick(at_);
  (void)Drain();
  blindSpotCounters().malformedPackets.fetch_add(1);
  const double want = double(blindSpotCounters().malformedPackets.load());
  m.Finish();
  const auto rest = Drain();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].Get(P + ".decoder.malformed_packets.tput").Value, want);
}

// The producers count from their own threads while the ticks run: nothing is lost or counted twice, and
// the per-second counts add up to what was sent.
TEST_F(SelfMetricsTick, CountsFromManyThreadsWhileTicking) {
  SelfMetrics m(stats_, kHost, false, true);
  constexpr int kThreads = 4, kEach = 20000;
  std::atomic<bool> done{false};
  double synTotal = 0, loginTotal = 0;
  std::thread ticker([&] {
    for (int i = 0; !done.load(); i++) {
      m.Tick(at_ + std::chrono::seconds(i));
      for (const Sample& s : Drain()) {
        if (s.Has("host.connections.tput")) synTotal += s.Get("host.connections.tput").Value;
        if (s.Has("host.auth.other.tput")) loginTotal += s.Get("host.auth.other.tput").Value;
      }
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; t++) {
    producers.emplace_back([&] {
      for (int i = 0; i < kEach; i++) {
        m.ConnectionEvent(tcp::kConnOpened);
        m.SynResponse(1000ns);
        m.LoginEvent(mysql::LoginOtherError);
        m.SampleOutcome(6);
      }
    });
  }
  for (auto& p : producers) p.join();
  done = true;
  ticker.join();
  m.Tick(at_ + 1h);
  for (const Sample& s : Drain()) {
    if (s.Has("host.connections.tput")) {
      synTotal += s.Get("host.connections.tput").Value;
      EXPECT_EQ(s.Get("host.connections.time_us").Value, s.Get("host.connections.tput").Value);
    }
    if (s.Has("host.auth.other.tput")) loginTotal += s.Get("host.auth.other.tput").Value;
    if (s.Has(P + ".digests_sent.tput")) {
      EXPECT_EQ(s.Get(P + ".digests_sent.tput").Value, kThreads * kEach);
    }
    if (s.Has(P + ".connections.open.tput")) {
      EXPECT_EQ(s.Get(P + ".connections.open.tput").Value, kThreads * kEach);
    }
  }
  EXPECT_EQ(synTotal, kThreads * kEach);
  EXPECT_EQ(loginTotal, kThreads * kEach);
}

}  // namespace
}  // namespace qm::selfmetrics
