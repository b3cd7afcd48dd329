#include "delivery/aggregator.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "link/record_stream.h"
#include "log/log_capture.h"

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
  auto sink = std::make_shared<qm::testing::LogCapture>();
  log::Logger l(sink, false);
  EXPECT_FALSE(IsStale(Many(1, Ts{1000}), 10, Ts{1010}, l));
  EXPECT_TRUE(sink->Text().empty());
  EXPECT_TRUE(IsStale(Many(2, Ts{1000}), 10, Ts{1011}, l));
  EXPECT_NE(sink->Text().find("sample is too old (11>10) numObs=2 obs[0]=host.queries.q.0000000000000000.tput"),
            std::string::npos)
      << sink->Text();
}

TEST(AggregatorTest, SenderTaskUsesTheDummyClientAndReportsItsEnd) {
  auto sink = std::make_shared<qm::testing::LogCapture>();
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
  EXPECT_NE(sink->Text().find("sample is too old (1000>10)"), std::string::npos);
}

TEST(AggregatorTest, ClientsForNetworksAndAddresses) {
  EXPECT_TRUE(NewClient("udp", "127.0.0.1:9").Ok());
  EXPECT_FALSE(NewClient("udp", "no-port").Ok());
  EXPECT_THROW((void)NewClient("tcp", "127.0.0.1:9"), log::PanicError);
}

// An aggregator that is down for a long time must not fill the log with a line per datagram, and its return
// must be visible.
TEST(AggregatorTest, SendFailuresAreLoggedOnceThenRemindedThenRecovered) {
  auto sink = std::make_shared<qm::testing::LogCapture>();
  log::UseSink(sink);
  using namespace std::chrono_literals;
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  SendHealth h("127.0.0.1:8032", 600s, [&] { return now; });
  const Error refused("send: Connection refused");

  h.Report({});
  EXPECT_TRUE(sink->TakeLines().empty());
  for (int i = 0; i < 1000; i++) {
    h.Report(refused);
    now += 100ms;
  }
  auto lines = sink->TakeLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[WARN]"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("cannot send to aggregator at 127.0.0.1:8032: send: Connection refused"), std::string::npos)
      << lines[0];
  EXPECT_TRUE(h.Failing());

  now += 600s;
  h.Report(refused);
  h.Report(refused);
  lines = sink->TakeLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("still cannot send to aggregator at 127.0.0.1:8032: 1001 failed sends in 700s"),
            std::string::npos)
      << lines[0];

  h.Report({});
  h.Report({});
  lines = sink->TakeLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("sending to aggregator at 127.0.0.1:8032 again, after 1002 failed sends in 700s"),
            std::string::npos)
      << lines[0];
  EXPECT_FALSE(h.Failing());

  // An aggregator that keeps dropping out briefly: outages soon after the last warning pass without lines...
  for (int i = 0; i < 50; i++) {
    now += 2s;
    h.Report(refused);
    h.Report({});
  }
  EXPECT_TRUE(sink->TakeLines().empty());
  // ... and one that lasts is still announced once the period since the last warning has passed.
  now += 600s;
  h.Report(refused);
  lines = sink->TakeLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("cannot send to aggregator at 127.0.0.1:8032"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("still"), std::string::npos) << lines[0];
}

// Nobody listening on the aggregator's port is reported as a refusal, and the datagram sent at the moment a
// listener appears still reaches it, although the kernel reports the refusal of an earlier one on that send.
TEST(AggregatorTest, ClosedPortIsReportedAndTheFirstDatagramAfterItsReturnArrives) {
  const int listener = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(listener);  // the port is closed now
  const std::string uri = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  auto c = UDPClient("udp", uri);
  ASSERT_TRUE(c.Ok()) << c.Err().Message();
  const auto send = [&](std::string_view m) {
    return (*c)->SendMessage({reinterpret_cast<const uint8_t*>(m.data()), m.size()});
  };
  Error refused;
  for (int i = 0; i < 20 && refused.Ok(); i++) {
    refused = send("lost");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(refused.Ok()) << "no refusal from a closed port";
  EXPECT_NE(refused.Message().find("refused"), std::string::npos) << refused.Message();

  // A refusal is pending again; then the listener returns.
  (void)send("lost");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int back = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(::bind(back, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  (void)send("first");
  EXPECT_TRUE(send("second").Ok());
  timeval tv{2, 0};
  ::setsockopt(back, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<std::string> got;
  char buf[64];
  for (int i = 0; i < 2; i++) {
    const ssize_t n = ::recv(back, buf, sizeof buf, 0);
    if (n < 0) break;
    got.emplace_back(buf, static_cast<size_t>(n));
  }
  ::close(back);
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace qm::delivery
