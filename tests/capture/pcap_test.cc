#include "capture/pcap.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "capture/frames.h"
#include "log/log.h"
#include "log/tempdir.h"
#include "platform/udp.h"

namespace qm::capture {
namespace {

using qm::testing::EthernetFrame;
using qm::testing::Frame;
using qm::testing::Segment;

class PcapFileTest : public ::testing::Test {
 protected:
  // Five frames: three TCP segments (payloads "1", "2", "3") and two that are not TCP.
  void SetUp() override {
    std::vector<Frame> frames;
    for (int i = 1; i <= 5; i++) {
      Segment s;
      s.payload = std::to_string(i);
      std::vector<uint8_t> f = EthernetFrame(s);
      if (i == 2 || i == 4) f[14 + 9] = 17;  // UDP
      frames.push_back({f, 1700000000 + i, i});
    }
    qm::testing::WritePcap(path_, kLinkEthernet, frames);
  }
  qm::testing::TempDir dir_;
  std::string path_ = dir_.Path("five.pcap");
};

TEST_F(PcapFileTest, GetPacketReturnsDecodableFramesInOrderThenEof) {
  auto opened = Pcap::OpenOffline(path_);
  ASSERT_TRUE(opened.Ok()) << opened.Err().Message();
  std::shared_ptr<Pcap> pcap = std::move(opened).Value();
  EXPECT_EQ(pcap->Snaplen, 262144);
  LibpcapTcpPacketGenerator gen(pcap);
  std::vector<std::string> got;
  for (;;) {
    auto p = gen.GetPacket();
    if (!p.Ok()) {
      EXPECT_TRUE(p.Err().IsEof());
      break;
    }
    got.emplace_back((*p)->Payload.begin(), (*p)->Payload.end());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"1", "3", "5"}));
  EXPECT_EQ(gen.Datalink(), kLinkEthernet);
  EXPECT_EQ(pcap->PacketCount(), 5u);  // every frame the library delivered, decodable or not
}

TEST_F(PcapFileTest, LoopsDeliverPacketsAndStopWhenTheCallbackAsks) {
  auto pcap = std::move(Pcap::OpenOffline(path_)).Value();
  std::vector<int64_t> times;
  pcap->LoopWithCallbackAllocless(-1, [&](TcpPacket& p) {
    times.push_back(p.TimestampSec);
    return false;
  });
  EXPECT_EQ(times, (std::vector<int64_t>{1700000001, 1700000003, 1700000005}));

  auto again = std::move(Pcap::OpenOffline(path_)).Value();
  std::vector<std::unique_ptr<TcpPacket>> kept;
  again->LoopWithCallback(-1, [&](std::unique_ptr<TcpPacket> p) {
    p->Save();
    kept.push_back(std::move(p));
    return kept.size() == 2;  // stop after the second packet
  });
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1]->Payload[0], '3');
}

class LineSink : public log::Sink {
 public:
  void Write(std::span<const uint8_t> b) override {
    std::lock_guard<std::mutex> g(mu);
    text.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  std::mutex mu;
  std::string text;
};

// A loop that ends on an error (a cut-off file here; a device that went away in live capture) ends the
// capture: the library's reason must reach the log, and an orderly end must not.
TEST_F(PcapFileTest, LoopEndingOnAnErrorLogsTheReason) {
  auto sink = std::make_shared<LineSink>();
  log::UseSink(sink);
  auto whole = std::move(Pcap::OpenOffline(path_)).Value();
  whole->LoopWithCallbackAllocless(-1, [](TcpPacket&) { return false; });
  EXPECT_EQ(sink->text, "");

  std::filesystem::resize_file(path_, std::filesystem::file_size(path_) - 3);
  auto cut = std::move(Pcap::OpenOffline(path_)).Value();
  int delivered = 0;
  cut->LoopWithCallbackAllocless(-1, [&](TcpPacket&) {
    delivered++;
    return false;
  });
  EXPECT_EQ(delivered, 2);
  EXPECT_NE(sink->text.find("[WARN]"), std::string::npos) << sink->text;
  EXPECT_NE(sink->text.find("capture on " + path_ + " ended: truncated dump file"), std::string::npos) << sink->text;
}

TEST_F(PcapFileTest, FilterErrorsLeaveTheFilterListUnchanged) {
  auto pcap = std::move(Pcap::OpenOffline(path_)).Value();
  Error bad = pcap->Setfilter("tcp port");
  EXPECT_FALSE(bad.Ok());
  EXPECT_FALSE(bad.Message().empty());
  EXPECT_TRUE(pcap->Filters.empty());
  ASSERT_TRUE(pcap->Setfilter("tcp port 3306").Ok());
  ASSERT_TRUE(pcap->Setfilter("tcp").Ok());
  EXPECT_EQ(pcap->Filters, (std::vector<std::string>{"tcp port 3306", "tcp"}));
}

TEST_F(PcapFileTest, StatisticsOfAFileAreTheLibrarysError) {
  auto pcap = std::move(Pcap::OpenOffline(path_)).Value();
  auto st = pcap->Getstats();
  EXPECT_FALSE(st.Ok());
}

// Regression: statistics of a handle closed by the end of the capture called the library with a null
// handle (SIGSEGV). They are an error now, and so are the other queries on a closed handle.
TEST_F(PcapFileTest, QueriesOnAClosedHandleAreErrors) {
  auto pcap = std::move(Pcap::OpenOffline(path_)).Value();
  pcap->Close();
  auto st = pcap->Getstats();
  ASSERT_FALSE(st.Ok());
  EXPECT_EQ(st.Err().Message(), kHandleClosed);
  EXPECT_EQ(pcap->GetErr().Message(), kHandleClosed);
  EXPECT_EQ(pcap->Datalink(), -1);
  pcap->Close();  // a second close is harmless
}

// A pcapng file whose time stamps lie far outside the Unix range (a 64-bit count of microseconds, and an
// interface whose offset puts its packets 2^62 seconds before 1970): the packets come with clamped times.
TEST(PcapTest, PcapngTimesFarOutsideTheUnixRangeAreClamped) {
  std::vector<uint8_t> file;
  auto u16 = [&](uint16_t v) { file.insert(file.end(), {uint8_t(v), uint8_t(v >> 8)}); };
  auto u32 = [&](uint32_t v) { u16(uint16_t(v)), u16(uint16_t(v >> 16)); };
  auto u64 = [&](uint64_t v) { u32(uint32_t(v)), u32(uint32_t(v >> 32)); };
  u32(0x0A0D0D0A), u32(28), u32(0x1A2B3C4D), u16(1), u16(0), u64(~uint64_t{0}), u32(28);  // section
  u32(1), u32(20), u16(kLinkEthernet), u16(0), u32(262144), u32(20);                      // interface 0
  u32(1), u32(36), u16(kLinkEthernet), u16(0), u32(262144);                               // interface 1:
  u16(14), u16(8), u64(uint64_t{1} << 63 | uint64_t{1} << 62), u16(0), u16(0), u32(36);   // if_tsoffset
  Segment seg;
  seg.payload = "far";
  const std::vector<uint8_t> frame = EthernetFrame(seg);
  const uint32_t padded = (uint32_t(frame.size()) + 3) & ~3u;
  for (uint32_t iface : {0u, 1u}) {
    const uint64_t ts = iface == 0 ? ~uint64_t{0} : 0;
    u32(6), u32(32 + padded), u32(iface), u32(uint32_t(ts >> 32)), u32(uint32_t(ts));  // enhanced packet
    u32(uint32_t(frame.size())), u32(uint32_t(frame.size()));
    file.insert(file.end(), frame.begin(), frame.end());
    file.resize(file.size() + padded - frame.size());
    u32(32 + padded);
  }
  qm::testing::TempDir dir;
  const std::string path = dir.Path("far.pcapng");
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(file.data(), 1, file.size(), f), file.size());
    std::fclose(f);
  }
  auto opened = Pcap::OpenOffline(path);
  ASSERT_TRUE(opened.Ok()) << opened.Err().Message();
  LibpcapTcpPacketGenerator gen(std::move(opened).Value());
  std::vector<std::chrono::nanoseconds> times;
  for (auto p = gen.GetPacket(); p.Ok(); p = gen.GetPacket()) times.push_back((*p)->Timestamp());
  EXPECT_EQ(times, (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(kMaxCaptureSec),
                                                          std::chrono::seconds(kMinCaptureSec)}));
}

TEST(PcapTest, UnreadableFileCarriesTheLibraryText) {
  auto r = Pcap::OpenOffline("/nonexistent/file.pcap");
  ASSERT_FALSE(r.Ok());
  EXPECT_NE(r.Err().Message().find("/nonexistent/file.pcap"), std::string::npos);
}

TEST(PcapTest, StatTextForms) {
  Stat s{5, 4, 3, 2};
  EXPECT_EQ(s.String(), "Captured: 5\nReceived: 4\nDropped: 3\nIfDropped: 2");
  EXPECT_EQ(s.JsonString(), R"("stat":{"captured":5,"received":4,"dropped":3,"ifDropped":2})");
}

TEST(PcapLiveTest, FailedActivationIsAnErrnumErrorAndLeavesNoHandle) {
  auto r = customPcapOpenLive("qm-no-such-device0", 1 << 20, 65535, false, 0);
  ASSERT_FALSE(r.Ok());
  EXPECT_TRUE(r.Err().Message().starts_with("(errnum=")) << r.Err().Message();
  auto neg = Pcap::Create("lo");
  ASSERT_TRUE(neg.Ok());
  EXPECT_EQ((*neg)->SetBufferSize(-1).Message(), "negative buffer size");
}

TEST(PcapLiveTest, ZeroTimeoutIsRaisedAndBreakLoopStopsALiveLoop) {
  auto r = customPcapOpenLive("lo", 1 << 20, 65535, false, 0);
  if (!r.Ok()) GTEST_SKIP() << "live capture not permitted here: " << r.Err().Message();
  Pcap& p = **r;
  EXPECT_EQ(p.Timeout, kMinSnifferTimeoutMs);
  EXPECT_EQ(p.Snaplen, 65535);
  EXPECT_EQ(p.Device, "lo");
  ASSERT_TRUE(p.Setfilter("tcp port 1").Ok());  // nothing will arrive
  std::thread stopper([&] { p.DelayBreakLoop(0); });
  p.LoopWithCallbackAllocless(-1, [](TcpPacket&) { return false; });  // returns once broken
  stopper.join();
  auto st = p.Getstats();
  ASSERT_TRUE(st.Ok()) << st.Err().Message();
  EXPECT_EQ(st->Captured, 0u);
}

TEST(PcapLiveTest, DefaultSnaplenIsAcceptedAndStatsEndWithTheHandle) {
  auto r = customPcapOpenLive("lo", 1 << 20, kDefaultSnaplen, false, 10);
  if (!r.Ok()) GTEST_SKIP() << "live capture not permitted here: " << r.Err().Message();
  EXPECT_EQ((*r)->Snaplen, kDefaultSnaplen);
  EXPECT_TRUE((*r)->Getstats().Ok());
  (*r)->Close();
  EXPECT_FALSE((*r)->Getstats().Ok());
}

// A stop asked of a live loop (an interrupt, a device change) still hands over what the kernel captured
// before it, so that a reader that had fallen behind loses nothing that happened before the stop. The stop is
// asked before the loop even starts: a loop that stopped at once would deliver none of the datagrams.
TEST(PcapLiveTest, LoopStoppedFromOutsideDeliversWhatWasCapturedBeforeTheStop) {
  auto r = customPcapOpenLive("lo", 8 << 20, kDefaultSnaplen, false, 10);
  if (!r.Ok()) GTEST_SKIP() << "live capture not permitted here: " << r.Err().Message();
  Pcap& p = **r;
  // A bound receiver, so that the sender (connected to its destination) is never refused.
  const int sink = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sink, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(sink, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(sink, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  ASSERT_TRUE(p.Setfilter(fmt::format("udp and dst host 127.0.0.1 and dst port {}", port)).Ok());
  auto udp = platform::UdpSender::Open("udp4", fmt::format("127.0.0.1:{}", port));
  ASSERT_TRUE(udp.Ok()) << udp.Err().Message();
  constexpr uint32_t kDatagrams = 50;
  const uint8_t payload[] = {'q', 'm'};
  for (uint32_t i = 0; i < kDatagrams; i++) ASSERT_FALSE(udp->Send(payload));
  p.BreakLoop();
  p.LoopWithCallbackAllocless(-1, [](TcpPacket&) { return false; });
  EXPECT_EQ(p.PacketCount(), kDatagrams);
  ::close(sink);
}

}  // namespace
}  // namespace qm::capture
