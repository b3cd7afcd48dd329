/*
 * Checks on built bytes how strings are rendered for display, how compressed MySQL packets are
 * unwrapped and how result rows are counted in bulk. The compression tests mostly run
 * ExtractCompressedPacket on a TcpReader and read the inner packets from the reader it returns. An
 * attempt that does not succeed has to leave the outer reader at its start, so that the same bytes
 * can be read again. The row counter works on a plain buffer and updates the caller's sequence
 * number and row count.
 */
#include "mysql/packet.h"

#include <gtest/gtest.h>

#include "mysql/compressed.h"
#include "mysql/frames.h"
#include "mysql/framing.h"

namespace qm::mysql {
namespace {

using namespace qm::testing;

// The payload of the next packet of a reader.
Bytes NextPayload(TcpReader& r) {
  // The header is a 3-byte little-endian length and a sequence byte, which is ignored here. A
  // failed read gives an empty result, the same as a packet without payload.
  uint8_t hdr[4] = {};
  if (r.Read(hdr).second) return {};
  Bytes b(Le24At(hdr));
  if (r.Read(b).second) return {};
  return b;
}

TEST(PacketReaderTest, Str2Hex) {
  EXPECT_EQ(str2hex(""), "{}");
  EXPECT_EQ(str2hex("ab"), "{ab}");
  // The explicit length 2 keeps the NUL in the string. It shows as a dot and brings the hex form
  // with it.
  EXPECT_EQ(str2hex(std::string("a\0", 2)), "{a.}{6100}");
}

// Clients compress only what shrinks: a statement long enough to gain from it.
const std::string kLong = "SELECT '" + std::string(200, 'a') + "'";

TEST(CompressedTest, Statuses) {
  const Bytes content = Pkt(Cat({{0x03}, B(kLong)}));
  struct Case {
    const char* name;
    std::vector<Bytes> chunks;
    statusZReader want;
  } cases[] = {
      {"7 bytes", {{1, 0, 0, 0, 0, 0, 0}}, ZReaderNeedMore},
      {"8 bytes", {{20, 0, 0, 0, 40, 0, 0, 0x78}}, ZReaderNeedMore},
      {"stored", {Compressed({1, 2, 3, 4, 5}, false)}, ZReaderOK},
      {"length above limit", {Cat({{0xF9, 0xFF, 0xFF, 0, 0, 0, 0}, Bytes(8, 0)})}, ZReaderNotCompressed},
      {"same length, not a zlib stream", {Cat({{5, 0, 0, 0, 5, 0, 0}, {0x78, 0x9C, 1, 2, 3}})}, ZReaderNotCompressed},
      {"same length, no zlib header", {Cat({{5, 0, 0, 0, 5, 0, 0}, {1, 2, 3, 4, 5}})}, ZReaderNotCompressed},
      {"same length as its content", {Compressed(QueryDeflatingToItsOwnSize())}, ZReaderOK},
      {"longer than its content", {Compressed(Pkt({0x03, 'x'}))}, ZReaderOK},
      {"bad zlib header", {Cat({{5, 0, 0, 0, 9, 0, 0}, {0x78, 0x9D, 1, 2, 3}})}, ZReaderNotCompressed},
      {"two packets", {Cat({Compressed(content), Compressed(content)})}, ZReaderOK},
      {"stray bytes", {Cat({Compressed(content), {1, 2, 3}})}, ZReaderPartial},
      {"empty stream declared 20",
       {Cat({{8, 0, 0, 0, 20, 0, 0}, {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}})},
       ZReaderNotCompressed},
  };
  for (const Case& c : cases) {
    auto s = StreamOf(c.chunks);
    TcpReader r(s);
    ZResult z = ExtractCompressedPacket(r);
    EXPECT_EQ(z.status, c.want) << c.name;
    // A reader comes only with ZReaderOK, so the status must be tested before the reader is used.
    EXPECT_EQ(z.reader != nullptr, c.want == ZReaderOK) << c.name;
    if (c.want != ZReaderOK) {
      EXPECT_TRUE(r.Save().AtStart()) << c.name;
    }
  }
}

TEST(CompressedTest, ContentsAndLengths) {
  const Bytes content = Pkt(Cat({{0x03}, B(kLong)}));
  auto two = StreamOf({Cat({Compressed(content), Compressed(content, false)})});
  TcpReader r(two);
  ZResult z = ExtractCompressedPacket(r);
  ASSERT_EQ(z.status, ZReaderOK);
  EXPECT_EQ(NextPayload(*z.reader->reader), Cat({{0x03}, B(kLong)}));
  EXPECT_EQ(NextPayload(*z.reader->reader), Cat({{0x03}, B(kLong)}));
  EXPECT_EQ(r.RemainingBytes(), 0u);

  // A packet declaring its own length as the uncompressed one is inflated, not taken as it is.
  const Bytes same = QueryDeflatingToItsOwnSize();
  ASSERT_FALSE(same.empty());
  const Bytes wrapped = Compressed(same);
  ASSERT_EQ(wrapped.size(), 7 + same.size());
  // Bytes 0 to 2 hold the length on the wire and bytes 4 to 6 the uncompressed length, with the
  // sequence number between them. Their equality is the case under test, so it is asserted first.
  ASSERT_TRUE(std::equal(wrapped.begin(), wrapped.begin() + 3, wrapped.begin() + 4));
  auto sameStream = StreamOf({wrapped});
  TcpReader rs(sameStream);
  ZResult zs = ExtractCompressedPacket(rs);
  ASSERT_EQ(zs.status, ZReaderOK);
  EXPECT_EQ(NextPayload(*zs.reader->reader), Bytes(same.begin() + 4, same.end()));
  // The buffer variant must agree: it moves the packet from carry to out and leaves carry empty.
  Bytes carry = wrapped, out;
  bool inflated = false;
  EXPECT_EQ(UnwrapCompressed(carry, out, inflated), ZUnwrap::kUnwrapped);
  EXPECT_TRUE(inflated);
  EXPECT_EQ(out, same);
  EXPECT_TRUE(carry.empty());

  // Inflating to more than declared is cut to the declared length; to fewer is not compressed.
  Bytes thirty = Compressed(Bytes(30, 'a'));
  // Byte 4 is the low byte of the declared length, so 30 becomes 20 while the stream still
  // inflates to 30.
  thirty[4] = 20;
  auto more = StreamOf({thirty});
  TcpReader rm(more);
  ZResult zm = ExtractCompressedPacket(rm);
  ASSERT_EQ(zm.status, ZReaderOK);
  EXPECT_EQ(zm.reader->reader->RemainingBytes(), 20u);
  Bytes cut = Compressed(Bytes(12, 'b'));
  cut[4] = 20;
  auto fewer = StreamOf({cut});
  TcpReader rf(fewer);
  EXPECT_EQ(ExtractCompressedPacket(rf).status, ZReaderNotCompressed);
}

TEST(CompressedTest, BombsAreBounded) {
  // Many packets that each declare 16 MB: the attempt gives up instead of allocating them all.
  Bytes one = Compressed(Bytes(0xFFFFF0, 0));
  // Eight packets of 16,777,200 zero bytes would inflate to about 134 MB.
  Bytes all;
  for (int i = 0; i < 8; i++) all = Cat({all, one});
  auto s = StreamOf({all});
  TcpReader r(s);
  ZResult z = ExtractCompressedPacket(r);
  EXPECT_NE(z.status, ZReaderOK);
  EXPECT_TRUE(r.Save().AtStart());
}

// The bulk row counter stops before the first packet that needs a closer look, and takes only whole rows.
TEST(CountWholeRowsTest, StopsWhereAPacketNeedsACloserLook) {
  // A 4-byte header and 3 bytes of payload make 7 bytes per row. Sequence 5 follows the starting
  // lastSeq of 4.
  const Bytes row = Pkt(Cat({{2}, B("ab")}), 5);
  const Bytes row2 = Pkt(Cat({{2}, B("cd")}), 6);
  const Bytes fe9 = Pkt(Cat({{0xFE}, Bytes(8, 'x')}), 6);  // 9 bytes from 0xFE: a row unless rows end in OK
  Bytes continued = {0xFF, 0xFF, 0xFF, 6, 'x'};            // a row of 16 MB or more
  struct Case {
    const char* name;
    Bytes bytes;
    bool endsWithOk;
    // Bytes covered by the counted rows: 7 + 13 = 20 with fe9, 7 + 4 = 11 with an empty packet.
    size_t taken;
    uint64_t rows;
  };
  const Case cases[] = {
      {"two rows", Cat({row, row2}), false, 14, 2},
      {"half a header", Cat({row, {3, 0}}), false, 7, 1},
      {"half a row", Cat({row, Bytes(row2.begin(), row2.end() - 1)}), false, 7, 1},
      {"EOF", Cat({row, Pkt(EofPayload(0, 0), 6)}), false, 7, 1},
      {"0xFE row in classic sets", Cat({row, fe9}), false, 20, 2},
      {"0xFE ends rows under DEPRECATE_EOF", Cat({row, fe9}), true, 7, 1},
      {"ERR", Cat({row, Pkt(ErrPayload(1317, "", ""), 6)}), false, 7, 1},
      {"sequence break", Cat({row, Pkt(Cat({{2}, B("cd")}), 9)}), false, 7, 1},
      {"continued packet", Cat({row, continued}), false, 7, 1},
      {"empty packet is a row", Cat({row, Pkt({}, 6)}), false, 11, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t lastSeq = 4;
    // Starting at 10 shows that the count is added to, not overwritten.
    uint64_t rows = 10;
    EXPECT_EQ(CountWholeRows(c.bytes, c.endsWithOk, lastSeq, rows), c.taken);
    EXPECT_EQ(rows, 10 + c.rows);
    // The sequence number advances only for rows taken: after one row it is 5, so the packet that
    // stopped the count is still the next one.
    EXPECT_EQ(lastSeq, static_cast<uint8_t>(4 + c.rows));
  }
}

}  // namespace
}  // namespace qm::mysql
