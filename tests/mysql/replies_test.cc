/*
 * Checks the parsers for the three short server replies, OK, EOF and ERR, with payloads held in
 * memory. Each parser gets well-formed packets, whose fields are compared, and packets with a
 * wrong header or missing bytes, which it must refuse. Decoded fields are compared only after a
 * successful parse.
 */
#include "mysql/replies.h"

#include <gtest/gtest.h>

#include "mysql/frames.h"

namespace qm::mysql {
namespace {

using namespace qm::testing;

TEST(RepliesTest, OkPackets) {
  struct Case {
    const char* name;
    Bytes payload;
    bool ok;
    uint64_t rows;
    uint16_t status, warnings;
  };
  // Row counts are length-encoded: 0xFD announces three little-endian bytes, so 01 00 01 is
  // 0x010001, or 65537 rows. 0xFB marks NULL, which cannot be a count. Both 0x00 and 0xFE are
  // accepted as headers.
  const Case cases[] = {
      {"plain OK with info", OkPayload(3, 0x0002, 1, "Rows matched: 3"), true, 3, 0x0002, 1},
      {"rows in a 3-byte length", Cat({{0x00, 0xFD}, {0x01, 0x00, 0x01}, {0}, Le16(0), Le16(0)}), true, 0x010001, 0, 0},
      {"0xFE closing a result set", Cat({{0xFE, 0, 0}, Le16(0x0008), Le16(2)}), true, 0, 0x0008, 2},
      {"no warnings field", {0x00, 0, 0, 0x02, 0x00}, false, 0, 0, 0},
      {"NULL where rows belong", Cat({{0x00, 0xFB, 0}, Le16(0), Le16(0)}), false, 0, 0, 0},
      {"an ERR header", Cat({{0xFF, 0, 0}, Le16(0), Le16(0)}), false, 0, 0, 0},
      {"empty", {}, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    okPacket ok;
    EXPECT_EQ(ParseOk(c.payload, ok) == Parsed::kDone, c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(ok.rowsAffected, c.rows) << c.name;
    EXPECT_EQ(ok.statusFlags, c.status) << c.name;
    EXPECT_EQ(ok.warnings, c.warnings) << c.name;
  }
}

TEST(RepliesTest, EofPackets) {
  eofPacket e;
  ASSERT_EQ(ParseEof(EofPayload(2, 0x0830), e), Parsed::kDone);
  EXPECT_EQ(e.warnings, 2u);
  EXPECT_EQ(e.statusFlags, 0x0830u);
  // An EOF needs five bytes: the header, two for warnings and two for status. This one has four.
  EXPECT_EQ(ParseEof(Bytes{0xFE, 0, 0, 0}, e), Parsed::kMalformed);  // cut short
  EXPECT_EQ(ParseEof(OkPayload(0, 0, 0), e), Parsed::kMalformed);    // an OK
}

TEST(RepliesTest, ErrPackets) {
  struct Case {
    const char* name;
    Bytes payload;
    bool ok;
    uint16_t code;
    std::string state, message;
  };
  // An ERR without a state passes only for code 1129 with the expected "is blocked" wording; the
  // same wording under 1045 is refused. Otherwise '#' and five characters must follow the code,
  // and lower-case letters are not accepted.
  const Case cases[] = {
      {"4.1 error", ErrPayload(1146, "42S02", "Table doesn't exist"), true, 1146, "42S02", "Table doesn't exist"},
      {"blocked host without a state", ErrPayload(1129, "", "Host 'h' is blocked"), true, 1129, "",
       "Host 'h' is blocked"},
      {"blocked code, message says otherwise", ErrPayload(1129, "", "Host 'h' is refused"), false, 0, "", ""},
      {"other code without a state", ErrPayload(1045, "", "xxxxxxHost is blocked"), false, 0, "", ""},
      {"state with lower-case letters", ErrPayload(1146, "42s02", "x"), false, 0, "", ""},
      {"state cut short", Cat({{0xFF}, Le16(1146), B("#42S")}), false, 0, "", ""},
      {"not an ERR", OkPayload(0, 0, 0, "#42S02 x"), false, 0, "", ""},
  };
  for (const Case& c : cases) {
    errPacket e;
    EXPECT_EQ(ParseErr(c.payload, e) == Parsed::kDone, c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(e.code, c.code) << c.name;
    EXPECT_EQ(e.state, c.state) << c.name;
    EXPECT_EQ(e.message, c.message) << c.name;
  }
  // The code alone is read from any ERR with a code, stateful or not.
  uint16_t code = 0;
  EXPECT_EQ(ParseErrCode(ErrPayload(0xFFFF, "", ""), code), Parsed::kDone);
  EXPECT_EQ(code, 0xFFFF);
  // Only one of the two code bytes is present.
  EXPECT_EQ(ParseErrCode(Bytes{0xFF, 0x01}, code), Parsed::kMalformed);
}

}  // namespace
}  // namespace qm::mysql
