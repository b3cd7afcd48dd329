/*
 * Runs query-attribute payloads through ParseQueryAttributes and checks three results together:
 * whether parsing finished, which text attributes were kept, and where the statement text begins.
 * Well-formed payloads must also be recognised by LooksLikeQueryAttributes. Refused ones must
 * leave the attribute list empty.
 */
#include "mysql/query_messages.h"

#include <gtest/gtest.h>

#include "mysql/frames.h"

namespace qm::mysql {
namespace {

using namespace qm::testing;

TEST(QueryMessagesTest, AttributeBlocks) {
  const uint8_t q = 0x03;
  const uint8_t varString = 0xFD, longType = 0x03;
  struct Case {
    const char* name;
    Bytes payload;
    bool ok;
    // Offset of the statement from the command byte. For the text attribute: 8 leading bytes, 2
    // for "id", 1 length byte and 3 for "abc" give 14. A NULL value takes no bytes, so that text
    // starts at 9.
    size_t textAt;
    std::vector<std::pair<std::string, std::string>> attributes;
  };
  const Case cases[] = {
      {"no attributes", Cat({{q, 0, 1}, B("SELECT 1")}), true, 3, {}},
      {"one text attribute",
       Cat({{q, 1, 1, 0x00, 1, varString, 0, 2}, B("id"), {3}, B("abc"), B("SELECT 1")}),
       true,
       14,
       {{"id", "abc"}}},
      {"a number is read past, not kept",
       Cat({{q, 1, 1, 0x00, 1, longType, 0, 1}, B("n"), Le32(5), B("SELECT 1")}),
       true,
       13,
       {}},
      {"a NULL attribute has no value", Cat({{q, 1, 1, 0x01, 1, varString, 0, 1}, B("n"), B("SELECT 1")}), true, 9, {}},
      {"two parameter sets", Cat({{q, 0, 2}, B("SELECT 1")}), false, 0, {}},
      {"types not bound", Cat({{q, 1, 1, 0x00, 0}, B("SELECT 1")}), false, 0, {}},
      {"value longer than the payload",
       Cat({{q, 1, 1, 0x00, 1, varString, 0, 1}, B("n"), {40}, B("ab")}),
       false,
       0,
       {}},
  };
  for (const Case& c : cases) {
    std::vector<QueryAttribute> attrs;
    // Parsing starts just past the command byte.
    size_t at = 1;
    if (c.ok) {
      EXPECT_TRUE(LooksLikeQueryAttributes(c.payload)) << c.name;
    }
    EXPECT_EQ(ParseQueryAttributes(c.payload, attrs, at) == Parsed::kDone, c.ok) << c.name;
    if (!c.ok) {
      EXPECT_TRUE(attrs.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(at, c.textAt) << c.name;
    ASSERT_EQ(attrs.size(), c.attributes.size()) << c.name;
    for (size_t i = 0; i < attrs.size(); i++) {
      EXPECT_EQ(attrs[i].name, c.attributes[i].first) << c.name;
      EXPECT_EQ(attrs[i].value, c.attributes[i].second) << c.name;
    }
  }
  // Without the block, 'S' and 'E' stand where the counts would be, reading as 83 parameters and
  // 69 sets.
  EXPECT_FALSE(LooksLikeQueryAttributes(Cat({{q}, B("SELECT 1")})));
}

}  // namespace
}  // namespace qm::mysql
