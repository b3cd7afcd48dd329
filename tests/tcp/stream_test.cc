/*
 * Lays a reader over small packet streams built in memory and checks which bytes come back and
 * where the position ends up. A position pairs a packet index with a byte offset inside that
 * packet. The reader works on the test's own stream, so trimming, appending and clearing show up
 * in its packets. Calls on one reader continue from where the previous one left it, so the order
 * of the assertions within a test matters.
 */
#include "tcp/stream.h"

#include <gtest/gtest.h>

namespace qm::tcp {
namespace {

// A stream of packets built from (payload, seq, ack); payloads are owned.
TcpStream Make(std::vector<std::tuple<std::string, uint32_t, uint32_t>> spec) {
  TcpStream s;
  for (auto& [text, seq, ack] : spec) {
    capture::TcpPacket p;
    p.Seq = seq;
    p.AckSeq = ack;
    // The bytes are copied into a shared vector because the strings in the spec do not outlive the
    // call, while the packets do.
    p.AdoptPayload(std::make_shared<const std::vector<uint8_t>>(text.begin(), text.end()));
    s.packets.push_back(p);
  }
  return s;
}

std::string Str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Packets join when the second Seq equals the first Seq plus its length (100 + 3 = 103) and both
// acks match. A short read reports the 3 bytes it found together with EOF, yet leaves the position
// at the start.
TEST(StreamReaderTest, ReadsCrossContiguousPacketsOnly) {
  struct Case {
    const char* name;
    uint32_t secondSeq, secondAck;
    size_t wantCount;
    bool eof;
    Offset wantPos;
  } cases[] = {
      {"contiguous", 103, 9, 4, false, {1, 1}},
      {"other ack", 103, 8, 3, true, {0, 0}},
      {"gap of 10", 113, 9, 3, true, {0, 0}},
  };
  for (const Case& c : cases) {
    TcpStream s = Make({{"abc", 100, 9}, {"defgh", c.secondSeq, c.secondAck}});
    TcpReader r(s);
    uint8_t buf[4] = {};
    auto [n, err] = r.Read(buf);
    EXPECT_EQ(n, c.wantCount) << c.name;
    EXPECT_EQ(err.IsEof(), c.eof) << c.name;
    EXPECT_EQ(r.Save(), c.wantPos) << c.name;
  }
}

TEST(StreamReaderTest, ExactReadStaysInsideThePacketThenReadByteStepsOn) {
  TcpStream s = Make({{"abc", 100, 9}, {"defgh", 103, 9}});
  TcpReader r(s);
  uint8_t buf[3];
  ASSERT_TRUE(r.Read(buf).second.Ok());
  // Consuming exactly 3 bytes rests at the end of packet 0, not at {1, 0}; the next read makes the
  // step.
  EXPECT_EQ(r.Save(), (Offset{0, 3}));
  EXPECT_EQ(*r.ReadByte(), 'd');
  EXPECT_EQ(r.Save(), (Offset{1, 1}));
  PayloadStatsResult st = r.PayloadStats();
  EXPECT_EQ(st.readableBytes, 4u);
  uint8_t rest[4];
  ASSERT_TRUE(r.Read(rest).second.Ok());
  EXPECT_TRUE(r.ReadByte().Err().IsEof());
  EXPECT_EQ(r.Save(), (Offset{1, 5}));
}

TEST(StreamReaderTest, PayloadStatsAtTheEndOfAPacket) {
  TcpStream s = Make({{"abc", 100, 9}, {"defgh", 103, 9}});
  TcpReader r(s);
  r.Load({0, 3});
  PayloadStatsResult st = r.PayloadStats();
  // A packet with nothing left after the position is not counted, so only "defgh" is.
  EXPECT_EQ(st.totalPackets, 1u);
  EXPECT_EQ(st.readablePackets, 1u);
  EXPECT_EQ(st.readableBytes, 5u);
  EXPECT_EQ(r.RemainingBytes(), 5u);
}

TEST(StreamReaderTest, CStrings) {
  TcpStream noZero = Make({{"abc", 1, 1}});
  TcpReader a(noZero);
  // Without a terminating zero the strict form yields nothing and does not move; passing true
  // accepts the end of data as the terminator.
  EXPECT_FALSE(a.ReadCString(false).has_value());
  EXPECT_EQ(a.Save(), (Offset{0, 0}));
  auto rest = a.ReadCString(true);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(Str(*rest), "abc");
  EXPECT_EQ(a.RemainingBytes(), 0u);
  EXPECT_EQ(Str(*a.ReadCString(true)), "");

  TcpStream zeroFirst = Make({{std::string("\0x", 2), 1, 1}});
  TcpReader b(zeroFirst);
  auto empty = b.ReadCString(false);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(b.Save(), (Offset{0, 1}));

  TcpStream split = Make({{"us", 1, 1}, {std::string("er\0rest", 7), 3, 1}});
  TcpReader c(split);
  EXPECT_EQ(Str(*c.ReadCString(false)), "user");
  // The zero is consumed but not returned: "er" plus the zero puts the offset at 3.
  EXPECT_EQ(c.Save(), (Offset{1, 3}));
}

TEST(StreamReaderTest, MultiByteDelimiters) {
  // The lone \r before x must not match, and the real delimiter straddles the packets.
  TcpStream s = Make({{"ab\rx\r", 1, 1}, {"\nzz", 6, 1}});
  TcpReader r(s);
  const uint8_t crlf[] = {'\r', '\n'};
  auto got = r.ReadMultiBytes(crlf);
  ASSERT_TRUE(got.Ok());
  EXPECT_EQ(Str(*got), "ab\rx\r\n");
  EXPECT_EQ(r.RemainingBytes(), 2u);
  TcpStream t = Make({{"key\r\nvalue", 1, 1}});
  TcpReader r2(t);
  EXPECT_EQ(Str(*r2.ReadMultiBytesStripped(crlf)), "key");
  EXPECT_TRUE(r2.ReadMultiBytes(crlf).Err().IsEof());
  EXPECT_EQ(r2.RemainingBytes(), 5u);
}

TEST(StreamReaderTest, IntegersDelimitersAndSeeks) {
  TcpStream s = Make({{std::string("\x01\x02\x03", 3), 1, 1}});
  TcpReader r(s);
  // The lowest byte comes first: 1 + 2 * 256 + 3 * 65536 = 197121.
  EXPECT_EQ(*r.ReadUnsignedInt_le(3), 197121u);
  TcpStream three = Make({{"abc", 1, 1}});
  TcpReader q(three);
  ASSERT_TRUE(q.Skip(1).Ok());
  auto [n, err] = q.Seek(5, 0);
  EXPECT_EQ(n, 3);
  EXPECT_TRUE(err.IsEof());
  EXPECT_EQ(q.Save(), (Offset{0, 0}));
  EXPECT_TRUE(q.CanSeek(3, 1).Ok());
  EXPECT_TRUE(q.CanSeek(4, 1).IsEof());
  EXPECT_TRUE(q.CanSeek(99, 0).Ok());
  EXPECT_TRUE(q.Seek(1, 2).second.IsEof());
  EXPECT_TRUE(q.ReadUnsignedInt_le(4).Err().IsEof());
  EXPECT_EQ(q.Save(), (Offset{0, 0}));
  // The count includes the delimiter: 'a' and 'b' make 2. A missing delimiter gives 0 and leaves
  // the position alone, so "c" is still readable.
  EXPECT_EQ(q.SkipBytes('b'), 2u);
  EXPECT_EQ(q.SkipBytes('z'), 0u);
  EXPECT_EQ(Str(*q.ReadBytes('c')), "c");
}

TEST(StreamReaderTest, TrimClearAndGaps) {
  TcpStream s = Make({{"aaaaaaaa", 0, 1}, {"bbbbbbbb", 8, 1}, {"cccccccc", 16, 1}, {"d", 40, 1}, {"e", 41, 1}});
  TcpReader r(s);
  // Packet 2 ends at 16 + 8 = 24 but the next starts at 40, so index 3 is the first after a gap.
  EXPECT_EQ(r.GetFirstGapOffset(), 3u);
  r.Load({2, 7});
  // The two packets before the position are dropped and the index is rebased from 2 to 0, with the
  // offset kept.
  EXPECT_EQ(r.TrimAndSave(), (Offset{0, 7}));
  EXPECT_EQ(s.packets.size(), 3u);
  EXPECT_EQ(s.packets[0].Payload[0], 'c');
  r.AppendData({'x', 'y'});
  // Appended data continues the last packet: 41 + 1 = 42.
  EXPECT_EQ(s.packets.back().Seq, 42u);
  r.Clear();
  EXPECT_TRUE(s.packets.empty());
  EXPECT_EQ(r.Save(), (Offset{0, 0}));
  EXPECT_EQ(r.GetFirstGapOffset(), 0u);
}

TEST(StreamReaderTest, LoadValidatesThePosition) {
  TcpStream s = Make({{"abc", 1, 1}});
  TcpReader r(s);
  r.Load({1, 0});  // just past the end
  EXPECT_THROW(r.Load({1, 1}), InvariantError);
  EXPECT_THROW(r.Load({0, 4}), InvariantError);
  try {
    r.Load({3, 0});
  } catch (const InvariantError& e) {
    EXPECT_STREQ(e.what(), "validateStream ix=3 > len(packets)=1 ; ofs=0");
  }
}

TEST(StreamReaderTest, Dump) {
  TcpStream s = Make({{std::string("a\x01z", 3), 1, 1}, {"q", 4, 1}});
  TcpReader r(s);
  // The header counts both packets although the limit prints one; the unprintable byte 0x01
  // appears as a dot in the text and as 01 in the hex row.
  EXPECT_EQ(r.DumpFromOffset({}, 1, 0),
            "TcpReader: 2 packets, offset=Offset{packetIx:0, packetOffset:0}, maxPackets=1\n"
            "[0] len:3 [a.z]\n"
            "          [61017a]\n");
}

}  // namespace
}  // namespace qm::tcp
