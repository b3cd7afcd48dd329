#include "delivery/aggregator.h"

#include <gtest/gtest.h>

#include <thread>

#include "link/record_stream.h"

namespace qm::delivery {
namespace {

using telemetry::Observation;
using telemetry::Sample;
using telemetry::Ts;

// Collects datagrams instead of sending them.
class Recorder : public Client {
 public:
  Error Close() override { return {}; }
  Error SendMessage(std::span<const uint8_t> m) override {
    datagrams.emplace_back(reinterpret_cast<const char*>(m.data()), m.size());
    return {};
  }
  std::vector<std::string> datagrams;
};

class LineSink : public log::Sink {
 public:
  void Write(std::span<const uint8_t> b) override { text.append(reinterpret_cast<const char*>(b.data()), b.size()); }
  std::string text;
};

TEST(AggregatorTest, ObservationLines) {
  const struct {
    Observation o;
    const char* line;
  } cases[] = {
      {{7, "host.totals.queries.tput", 12, 'c', {}, 0}, "7 host.totals.queries.tput 12 c"},
      {{0, "host.totals.queries.tput", 12, 'c', {}, 0}, "host.totals.queries.tput 12 c"},
      {{1, "x", 0.25, 'g', {}, 0}, "1 x 0.25 g"},
      {{1, "x", 1e21, 'd', {}, 0}, "1 x 1000000000000000000000 d"},
      {{1, "x", 1.0 / 3, 'c', {}, 0}, "1 x 0.3333333333333333 c"},
      {{1, "x", 1500000, 't', {}, 0}, "1 x 1500us t"},
      {{1, "x", 1500, 't', {}, 0}, "1 x 1.5us t"},
  };
  for (const auto& c : cases) {
    std::string line;
    AppendObservationLine(line, c.o);
    EXPECT_EQ(line, c.line);
  }
  std::string line;
  EXPECT_THROW(AppendObservationLine(line, {1, "x", 1, 'z', {}, 0}), log::PanicError);
}

Sample Many(int n, Ts ts = {}) {
  Sample s;
  s.Host = 123;
  s.Timestamp = ts;
  for (int i = 0; i < n; i++) s.Add({fmt::format("host.queries.q.{:016x}.tput", i), double(i), 'c'});
  return s;
}

TEST(AggregatorTest, TextDatagramsPackLinesUpToAbout512Bytes) {
  Recorder r;
  std::string buf;
  EXPECT_EQ(SendSampleText(r, Many(3), buf), 1);
  ASSERT_EQ(r.datagrams.size(), 1u);
  EXPECT_EQ(std::count(r.datagrams[0].begin(), r.datagrams[0].end(), '\n'), 3);
  r.datagrams.clear();
  const Sample big = Many(100);
  const int n = SendSampleText(r, big, buf);
  EXPECT_EQ(n, static_cast<int>(r.datagrams.size()));
  EXPECT_GT(n, 1);
  size_t lines = 0;
  for (size_t i = 0; i < r.datagrams.size(); i++) {
    const std::string& d = r.datagrams[i];
    EXPECT_LT(d.size(), 512u + 64) << i;
    if (i + 1 < r.datagrams.size()) {
      EXPECT_GE(d.size(), 512u) << i;
      EXPECT_NE(d.back(), '\n') << i;  // a full datagram ends with the line that filled it
    }
    lines += std::count(d.begin(), d.end(), '\n') + (d.back() == '\n' ? 0 : 1);
  }
  EXPECT_EQ(lines, 100u);
}

TEST(AggregatorTest, BinaryBatchesDecodeOnTheirOwn) {
  Recorder r;
  EXPECT_EQ(SendSampleBatches(r, Many(120, Ts{99}), 50), 3);
  size_t sizes[3] = {50, 50, 20}, i = 0;
  for (const std::string& d : r.datagrams) {
    link::BytesReader in(d);
    link::RecordReader rd(in);
    std::vector<Observation> obs;
    ASSERT_TRUE(rd.Read(obs).Ok());
    EXPECT_EQ(obs.size(), sizes[i++]);
    EXPECT_EQ(obs[0].Host, 123u);
    EXPECT_EQ(obs[0].Timestamp.v, 99u);
    EXPECT_EQ(obs[0].Type, 'c');
  }
  r.datagrams.clear();
  EXPECT_EQ(SendSampleBatches(r, Many(3), 0), 3);  // a batch size of 0 still ends
}

TEST(AggregatorTest, StaleSamplesAreDroppedWithALogLine) {
  auto sink = std::make_shared<LineSink>();
  log::Logger l(sink, false);
  EXPECT_FALSE(IsStale(Many(1, Ts{1000}), 10, Ts{1010}, l));
  EXPECT_TRUE(sink->text.empty());
  EXPECT_TRUE(IsStale(Many(2, Ts{1000}), 10, Ts{1011}, l));
  EXPECT_NE(sink->text.find("sample is too old (11>10) numObs=2 obs[0]=host.queries.q.0000000000000000.tput"),
            std::string::npos)
      << sink->text;
}

TEST(AggregatorTest, SenderTaskUsesTheDummyClientAndReportsItsEnd) {
  auto sink = std::make_shared<LineSink>();
  log::Logger l(sink, false);
  auto in = std::make_shared<Channel<Sample>>(32);
  auto quit = std::make_shared<Channel<int>>(1);
  const Clock now = [] { return Ts{5000}; };
  std::thread t([&] { SendToAggregator(in, 10, quit, kDummyAddress, l, now); });
  Sample s;
  s.Host = 7;
  s.Timestamp = Ts{4995};
  s.Add({"host.totals.queries.tput", 12, 'c'});
  ASSERT_TRUE(in->Send(s));
  ASSERT_TRUE(in->Send(Sample{}));  // no specimens: skipped
  s.Timestamp = Ts{4000};
  ASSERT_TRUE(in->Send(s));  // stale
  in->Close();
  EXPECT_EQ(quit->Receive(), 1);
  t.join();
  EXPECT_EQ(DummyClientPayload(), "7 host.totals.queries.tput 12 c\n");
  EXPECT_NE(sink->text.find("sample is too old (1000>10)"), std::string::npos);
}

TEST(AggregatorTest, ClientsForNetworksAndAddresses) {
  EXPECT_TRUE(NewClient("udp", "127.0.0.1:9").Ok());
  EXPECT_TRUE(NewClient("udp6", "[::1]:9").Ok());
  EXPECT_FALSE(NewClient("udp", "no-port").Ok());
  EXPECT_THROW((void)NewClient("tcp", "127.0.0.1:9"), log::PanicError);
}

}  // namespace
}  // namespace qm::delivery
