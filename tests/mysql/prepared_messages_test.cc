/*
 * Feeds payloads without packet headers to the parsers of prepared statement messages and checks
 * the decoded fields or the rejection. A payload cut inside its fixed fields is malformed, while
 * extra bytes behind the fixed part of an execute do not make it fail. Fields are compared only
 * after a successful parse.
 */
#include "mysql/prepared_messages.h"

#include <gtest/gtest.h>

#include "mysql/frames.h"

namespace qm::mysql {
namespace {

using namespace qm::testing;

TEST(PreparedMessagesTest, PrepareOk) {
  struct Case {
    const char* name;
    Bytes payload;
    bool ok;
    uint32_t stmtId;
    uint16_t columns, params, warnings;
    // Read from the 13th byte when there is one; the 12-byte form (1 + 4 + 2 + 2 + 1 + 2) counts
    // as true.
    bool metadataFollows;
  };
  const Case cases[] = {
      {"12 bytes", Cat({{0}, Le32(7), Le16(2), Le16(3), {0}, Le16(1)}), true, 7, 2, 3, 1, true},
      {"metadata follows", Cat({{0}, Le32(8), Le16(0), Le16(2), {0}, Le16(0), {1}}), true, 8, 0, 2, 0, true},
      {"no metadata", Cat({{0}, Le32(8), Le16(1), Le16(2), {0}, Le16(0), {0}}), true, 8, 1, 2, 0, false},
      {"11 bytes", Cat({{0}, Le32(7), Le16(2), Le16(3), {0}, {1}}), false, 0, 0, 0, 0, true},
      {"14 bytes", Cat({{0}, Le32(7), Le16(2), Le16(3), {0}, Le16(1), {0, 0}}), false, 0, 0, 0, 0, true},
      {"filler not zero", Cat({{0}, Le32(7), Le16(2), Le16(3), {9}, Le16(1)}), false, 0, 0, 0, 0, true},
      {"an ERR", Cat({ErrPayload(1064, "42000", "x"), {0, 0, 0}}), false, 0, 0, 0, 0, true},
  };
  for (const Case& c : cases) {
    PrepareOk ok;
    EXPECT_EQ(ParsePrepareOk(c.payload, ok) == Parsed::kDone, c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(ok.stmtId, c.stmtId) << c.name;
    EXPECT_EQ(ok.columns, c.columns) << c.name;
    EXPECT_EQ(ok.params, c.params) << c.name;
    EXPECT_EQ(ok.warnings, c.warnings) << c.name;
    EXPECT_EQ(ok.metadataFollows, c.metadataFollows) << c.name;
  }
}

TEST(PreparedMessagesTest, RequestsNamingAStatement) {
  const uint8_t exec = 0x17;
  struct Case {
    const char* name;
    Bytes payload;
    bool ok;
    uint32_t stmtId;
    // 0x0C combines the scrollable cursor bit 4 with bit 8, which says that the parameter count is
    // sent. Cursor type 3 is refused.
    uint8_t flags;
  };
  // An execute starts with 10 fixed bytes: command, id, flags and a 4-byte iteration count, which
  // has to be 1.
  const Case executes[] = {
      {"no cursor", Cat({{exec}, Le32(5), {0}, Le32(1)}), true, 5, 0},
      {"scrollable cursor, count sent", Cat({{exec}, Le32(5), {0x0C}, Le32(1), {1, 0}}), true, 5, 0x0C},
      {"unknown cursor type", Cat({{exec}, Le32(5), {3}, Le32(1)}), false, 0, 0},
      {"two iterations", Cat({{exec}, Le32(5), {0}, Le32(2)}), false, 0, 0},
      {"cut in the iteration count", Cat({{exec}, Le32(5), {0}, Le16(1)}), false, 0, 0},
  };
  for (const Case& c : executes) {
    ExecuteRequest r;
    EXPECT_EQ(ParseExecute(c.payload, r) == Parsed::kDone, c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(r.stmtId, c.stmtId) << c.name;
    EXPECT_EQ(r.flags, c.flags) << c.name;
  }
  BulkExecuteRequest bulk;
  ASSERT_EQ(ParseBulkExecute(Cat({{0xFA}, Le32(9), Le16(128)}), bulk), Parsed::kDone);
  EXPECT_EQ(bulk.stmtId, 9u);
  EXPECT_EQ(bulk.flags, 128u);
  // Flags take two bytes here, unlike the single byte of a plain execute, so this payload is one
  // byte short.
  EXPECT_EQ(ParseBulkExecute(Cat({{0xFA}, Le32(9), {128}}), bulk), Parsed::kMalformed);
  LongDataRequest data;
  ASSERT_EQ(ParseLongData(Cat({{0x18}, Le32(4), Le16(1), B("chunk")}), data), Parsed::kDone);
  EXPECT_EQ(data.stmtId, 4u);
  EXPECT_EQ(data.param, 1u);
  EXPECT_EQ(ParseLongData(Cat({{0x18}, Le32(4), {1}}), data), Parsed::kMalformed);
  uint32_t id = 0;
  // The id is one below 0xFFFFFFFF, which connectors send for the statement prepared last, and
  // must keep its full 32 bits.
  ASSERT_EQ(ParseStatementId(Cat({{0x19}, Le32(0xFFFFFFFE)}), id), Parsed::kDone);
  EXPECT_EQ(id, 0xFFFFFFFEu);
  EXPECT_EQ(ParseStatementId(Bytes{0x19, 1, 0, 0}, id), Parsed::kMalformed);
}

}  // namespace
}  // namespace qm::mysql
