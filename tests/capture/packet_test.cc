/*
 * Checks the packet decoder against frames built in memory, then the value helpers beside it. The
 * decoding tests build a Segment, wrap it in a link header, sometimes damage chosen bytes, and
 * pass it to NewPacketAllocless with a matching capture header. A decoded payload is a view into
 * the frame, so the frame has to outlive the packet until Save or Clone gives it storage of its
 * own. The remaining tests cover endpoint text, clamping of capture times and cutting bytes at the
 * first zero.
 */
#include "capture/packet.h"

#include <gtest/gtest.h>

#include "capture/frames.h"

namespace qm::capture {
namespace {

using qm::testing::Datagram;
using qm::testing::EthernetFrame;
using qm::testing::HeaderFor;
using qm::testing::Segment;

std::string PayloadText(const TcpPacket& p) { return std::string(p.Payload.begin(), p.Payload.end()); }

// The header is derived from the frame, so caplen always matches the data here; tests that need a
// shorter caplen or a special time call the decoder directly.
bool Decode(const std::vector<uint8_t>& frame, int link, TcpPacket& out) {
  return NewPacketAllocless(HeaderFor(frame), frame, link, out);
}

TEST(DecodeTest, EthernetIPv4SegmentFields) {
  Segment s;
  s.seq = 0xdeadbeef;
  s.ack = 7;
  // NS is stored in the byte before the other flags, so this combination fails if the decoder
  // reads just one flag byte.
  s.flags = kFlagSYN | kFlagACK | kFlagNS;
  s.payload = "hello";
  auto frame = EthernetFrame(s);
  TcpPacket p;
  ASSERT_TRUE(NewPacketAllocless(HeaderFor(frame, 1700000001, 123456), frame, kLinkEthernet, p));
  EXPECT_TRUE(p.IsIPv4);
  EXPECT_EQ(p.GetSrc(), "10.0.0.9:40000");
  EXPECT_EQ(p.GetDst(), "10.0.0.5:3306");
  EXPECT_EQ(p.SrcAddr0, 0x0900000Au);  // wire byte i in bits 8i..8i+7
  // An IPv4 address fills the first word alone; the other three must be zero.
  EXPECT_EQ(p.DstAddr1 | p.DstAddr2 | p.DstAddr3, 0u);
  EXPECT_EQ(p.Seq, 0xdeadbeefu);
  EXPECT_EQ(p.AckSeq, 7u);
  EXPECT_EQ(p.Flags, kFlagSYN | kFlagACK | kFlagNS);
  EXPECT_EQ(p.TimestampSec, 1700000001);
  EXPECT_EQ(p.TimestampUsec, 123456);
  EXPECT_EQ(PayloadText(p), "hello");
  EXPECT_FALSE(p.Saved);
  EXPECT_EQ(p.Payload.data(), frame.data() + frame.size() - 5);  // no copy
}

TEST(DecodeTest, EveryLinkTypeFindsTheSameSegment) {
  Segment v4;
  v4.payload = "q";
  Segment v6 = v4;
  v6.ipv6 = true;
  v6.src = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  v6.dst = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  // The same two datagrams go behind each link header, so a failing row points at the link
  // handling and not at the IP or TCP part.
  auto d4 = Datagram(v4), d6 = Datagram(v6);
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    int link;
    bool ipv4;
  } cases[] = {
      {"ethernet v4", qm::testing::Ethernet(d4, 0x0800), kLinkEthernet, true},
      {"ethernet v6", qm::testing::Ethernet(d6, 0x86DD), kLinkEthernet, false},
      {"ethernet type 0",
       [&] {
         // With type 0 the datagram is expected two bytes later, at offset 16 instead of 14, so
         // two filler bytes are inserted after the Ethernet header.
         auto f = qm::testing::Ethernet(d4, 0);
         f.insert(f.begin() + 14, {0, 0});
         return f;
       }(),
       kLinkEthernet, true},
      {"null v4", qm::testing::Null(d4, 2), kLinkNull, true},
      {"null v6 24", qm::testing::Null(d6, 24), kLinkNull, false},
      {"null v6 28", qm::testing::Null(d6, 28), kLinkNull, false},
      {"null v6 30", qm::testing::Null(d6, 30), kLinkNull, false},
      {"sll v4", qm::testing::Sll(d4, 0x0800), kLinkLinuxSll, true},
      {"sll v6", qm::testing::Sll(d6, 0x86DD), kLinkLinuxSll, false},
      {"sll2 v4", qm::testing::Sll2(d4, 0x0800), kLinkLinuxSll2, true},
      {"sll2 v6", qm::testing::Sll2(d6, 0x86DD), kLinkLinuxSll2, false},
  };
  for (const Case& c : cases) {
    TcpPacket p;
    ASSERT_TRUE(Decode(c.frame, c.link, p)) << c.name;
    EXPECT_EQ(p.IsIPv4, c.ipv4) << c.name;
    EXPECT_EQ(PayloadText(p), "q") << c.name;
    EXPECT_EQ(p.GetSrc(), c.ipv4 ? "10.0.0.9:40000" : "[::1]:40000") << c.name;
    EXPECT_EQ(p.GetDst(), c.ipv4 ? "10.0.0.5:3306" : "[2001:db8::5]:3306") << c.name;
  }
}

TEST(DecodeTest, RejectedFrames) {
  Segment s;
  s.payload = "abc";
  auto good = EthernetFrame(s);
  Segment udp = s;
  auto notTcp = Datagram(udp);
  // Byte 9 of the IPv4 header is the protocol; 17 is UDP. The rest stays a well-formed TCP
  // datagram, so the protocol alone must cause the rejection.
  notTcp[9] = 17;
  Segment v6 = s;
  v6.ipv6 = true;
  auto ext = Datagram(v6);
  ext[6] = 0;  // hop-by-hop extension header first
  auto wrongVersion = Datagram(s);
  // The version becomes 6 while the low half keeps 5, a valid IPv4 header length, so the row tests
  // the version check and not the length check.
  wrongVersion[0] = 0x65;
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    int link;
  } cases[] = {
      {"vlan tagged", qm::testing::Ethernet(Datagram(s), 0x8100), kLinkEthernet},
      {"arp", qm::testing::Ethernet(Datagram(s), 0x0806), kLinkEthernet},
      {"udp", qm::testing::Ethernet(notTcp, 0x0800), kLinkEthernet},
      {"ipv6 extension header", qm::testing::Ethernet(ext, 0x86DD), kLinkEthernet},
      {"v6 bytes behind v4 type", qm::testing::Ethernet(wrongVersion, 0x0800), kLinkEthernet},
      {"v4 bytes behind v6 type", qm::testing::Ethernet(Datagram(s), 0x86DD), kLinkEthernet},
      {"unknown link type", good, 105},
      {"null family 7", qm::testing::Null(Datagram(s), 7), kLinkNull},
      {"sll other protocol", qm::testing::Sll(Datagram(s), 0x0806), kLinkLinuxSll},
      {"shorter than link header", {1, 2, 3}, kLinkEthernet},
      {"empty", {}, kLinkLinuxSll2},
  };
  for (const Case& c : cases) {
    TcpPacket p;
    EXPECT_FALSE(Decode(c.frame, c.link, p)) << c.name;
  }
}

TEST(DecodeTest, TruncatedCaptureIsRejectedEvenWithACompleteTcpHeader) {
  Segment s;
  s.payload = std::string(100, 'x');
  auto frame = EthernetFrame(s);
  auto hdr = HeaderFor(frame);
  // The full frame is 14 + 20 + 20 + 100 = 154 bytes. Cutting at 80 keeps all 54 header bytes and
  // 26 of payload, but the IP total length still says 140, and that mismatch must reject the
  // frame.
  hdr.caplen = 80;
  TcpPacket p;
  EXPECT_FALSE(NewPacketAllocless(hdr, std::span(frame).first(80), kLinkEthernet, p));
}

TEST(DecodeTest, EthernetPaddingIsNotPayload) {
  Segment s;  // no payload: 54 bytes, padded to the 60-byte minimum
  auto frame = EthernetFrame(s);
  // The IP total length is 40, so the datagram ends at byte 54 and the six 0xee bytes behind it
  // must not show up as payload.
  frame.resize(60, 0xee);
  TcpPacket p;
  ASSERT_TRUE(Decode(frame, kLinkEthernet, p));
  EXPECT_TRUE(p.Payload.empty());
}

TEST(DecodeTest, HeaderOptionsMoveTheTcpHeaderAndPayload) {
  Segment s;
  s.ipOptionWords = 1;   // IP header length 24
  s.tcpOptionWords = 3;  // TCP data offset 32
  s.payload = "after options";
  auto frame = EthernetFrame(s);
  TcpPacket p;
  // The TCP header starts at 14 + 24 = 38 and the payload at 38 + 32 = 70. A decoder that assumed
  // a 20-byte IP header would read the ports from the zeroed option word.
  ASSERT_TRUE(Decode(frame, kLinkEthernet, p));
  EXPECT_EQ(p.Source, 40000);
  EXPECT_EQ(p.Dest, 3306);
  EXPECT_EQ(PayloadText(p), "after options");
}

// Malformed lengths must never make the decoder read past the captured bytes (the sanitizer build checks
// the reads); such frames are rejected.
TEST(DecodeTest, HostileLengthsAreRejected) {
  Segment s;
  s.payload = "0123456789";
  const size_t ip = 14;
  // Each call damages a fresh frame, so a row carries its own change and nothing from the rows
  // before it.
  auto mutate = [&](auto f) {
    auto frame = EthernetFrame(s);
    f(frame);
    return frame;
  };
  // The intact frame has 64 bytes: 14 Ethernet, 20 IP, 20 TCP and 10 payload. Length fields count
  // in words of 4 bytes, so 0x44 claims a 16-byte IP header and 0x4f a 60-byte one where 50 bytes
  // remain. Likewise 0xf0 claims a 60-byte TCP header in a 30-byte segment, and 0x05dc a 1500-byte
  // datagram where 50 bytes exist.
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
  } cases[] = {
      {"ip total length below ip header", mutate([&](auto& b) { b[ip + 2] = 0, b[ip + 3] = 10; })},
      {"ip total length below tcp header", mutate([&](auto& b) { b[ip + 2] = 0, b[ip + 3] = 30; })},
      {"ip total length beyond frame", mutate([&](auto& b) { b[ip + 2] = 0x05, b[ip + 3] = 0xdc; })},
      {"ip header length below 20", mutate([&](auto& b) { b[ip] = 0x44; })},
      {"ip header length past frame", mutate([&](auto& b) { b[ip] = 0x4f, b.resize(ip + 50); })},
      {"tcp data offset below 20", mutate([&](auto& b) { b[ip + 20 + 12] = 0x40; })},
      {"tcp data offset past segment", mutate([&](auto& b) { b[ip + 20 + 12] = 0xf0; })},
      {"cut inside tcp header", mutate([&](auto& b) { b.resize(ip + 30); })},
      {"ipv6 payload length beyond frame",
       [&] {
         Segment v6 = s;
         v6.ipv6 = true;
         auto b = EthernetFrame(v6);
         // Changing just the high byte turns the payload length 0x001e (30) into 0xff1e (65310).
         b[ip + 4] = 0xff;
         return b;
       }()},
      {"ipv6 payload length below tcp header",
       [&] {
         Segment v6 = s;
         v6.ipv6 = true;
         auto b = EthernetFrame(v6);
         b[ip + 4] = 0, b[ip + 5] = 4;
         return b;
       }()},
  };
  for (const Case& c : cases) {
    // Copy into an exactly sized heap buffer so that any overread is caught.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.frame.size() + 1]);
    std::copy(c.frame.begin(), c.frame.end(), exact.get());
    TcpPacket p;
    EXPECT_FALSE(NewPacketAllocless(HeaderFor(c.frame), Bytes(exact.get(), c.frame.size()), kLinkEthernet, p))
        << c.name;
  }
}

TEST(DecodeTest, AddressRendering) {
  // The words hold wire bytes lowest first, so 0x0500000A is 0A 00 00 05, or 10.0.0.5. In the same
  // way 0x01000000 below ends in 01 and gives ::1.
  const uint32_t v4[4] = {0x0500000A, 0, 0, 0};
  EXPECT_EQ(FormatEndpoint(true, v4, 3306), "10.0.0.5:3306");
  const uint32_t loop6[4] = {0, 0, 0, 0x01000000};
  EXPECT_EQ(FormatEndpoint(false, loop6, 3306), "[::1]:3306");
  // The third word is 00 00 FF FF on the wire, the mark of an IPv4-mapped address, so the last
  // word is printed in dotted form.
  const uint32_t mapped[4] = {0, 0, 0xFFFF0000, 0x0100007F};
  EXPECT_EQ(FormatEndpoint(false, mapped, 1), "[::ffff:127.0.0.1]:1");
}

TEST(PacketTest, CloneOwnsItsPayloadAndSaveIsIdempotent) {
  Segment s;
  s.payload = "original";
  auto frame = EthernetFrame(s);
  TcpPacket p;
  ASSERT_TRUE(Decode(frame, kLinkEthernet, p));
  auto clone = p.Clone();
  EXPECT_TRUE(clone->Saved);
  EXPECT_FALSE(p.Saved);
  // These eight bytes are the payload. The clone must keep the old text, while p still views the
  // frame and shows the new bytes.
  std::fill(frame.end() - 8, frame.end(), 'X');  // the capture buffer is reused
  EXPECT_EQ(PayloadText(*clone), "original");
  EXPECT_EQ(PayloadText(p), "XXXXXXXX");

  p.Save();
  const uint8_t* where = p.Payload.data();
  p.Save();
  EXPECT_EQ(p.Payload.data(), where);
  auto shared = p.Clone();
  EXPECT_EQ(shared->Payload.data(), where);  // a saved packet's clone shares the storage
}

// A crafted capture can carry any 64-bit time: it is clamped to the range a 32-bit seconds field can say,
// with checked arithmetic, so that the time in nanoseconds never overflows.
TEST(CaptureTimeTest, TimesOutsideTheRangeAreClamped) {
  constexpr int64_t kMax = kMaxCaptureSec, kMin = kMinCaptureSec;
  // Microseconds are first brought into 0 to 999999 by carrying into or borrowing from the
  // seconds: 2500000 adds 2 seconds and leaves 500000. If the seconds then fall outside the range,
  // the result is the nearest limit with zero microseconds, so kMax with 999999 survives but kMax
  // with 1000000 becomes {kMax, 0}.
  struct Case {
    const char* name;
    int64_t sec, usec;
    CaptureTime want;
  } cases[] = {
      {"ordinary", 1700000000, 42, {1700000000, 42}},
      {"microseconds carried", 1700000000, 2500000, {1700000002, 500000}},
      {"negative microseconds borrow", 1700000000, -1, {1699999999, 999999}},
      {"before 1970", -5, 7, {-5, 7}},
      {"last second", kMax, 999999, {kMax, 999999}},
      {"carried past the end", kMax, 1000000, {kMax, 0}},
      {"far future", int64_t{1} << 40, 3, {kMax, 0}},
      {"largest", INT64_MAX, INT64_MAX, {kMax, 0}},
      {"first second", kMin, 0, {kMin, 0}},
      {"borrowed past the start", kMin, -1, {kMin, 0}},
      {"smallest", INT64_MIN, INT64_MIN, {kMin, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CaptureTime t = ClampCaptureTime(c.sec, c.usec);
    EXPECT_EQ(t.sec, c.want.sec);
    EXPECT_EQ(t.usec, c.want.usec);
  }

  // The decoder must apply the same clamp itself. The packet is reused for both limits, so the
  // second decode also has to replace the first time.
  Segment s;
  s.payload = "x";
  const auto frame = EthernetFrame(s);
  TcpPacket p;
  ASSERT_TRUE(NewPacketAllocless(HeaderFor(frame, INT64_MAX, 0), frame, kLinkEthernet, p));
  EXPECT_EQ(p.Timestamp(), std::chrono::seconds(kMaxCaptureSec));
  ASSERT_TRUE(NewPacketAllocless(HeaderFor(frame, INT64_MIN / 1000, 0), frame, kLinkEthernet, p));
  EXPECT_EQ(p.Timestamp(), std::chrono::seconds(kMinCaptureSec));
}

TEST(CSliceTest, BytesBeforeTheFirstZero) {
  const uint8_t withZero[] = {'a', 'b', 0, 'c'};
  auto r = GetCSlice(withZero);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r->size(), 2u);
  const uint8_t noZero[] = {'a', 'b'};
  // Without a zero the result is an end-of-file error, even for empty input; a leading zero is a
  // success with an empty slice.
  EXPECT_TRUE(GetCSlice(noZero).Err().IsEof());
  EXPECT_TRUE(GetCSlice({}).Err().IsEof());
  const uint8_t leading[] = {0};
  EXPECT_EQ(GetCSlice(leading)->size(), 0u);
}

}  // namespace
}  // namespace qm::capture
