/*
 * Checks the text helpers Quote and Hex16 against fixed strings, and how Error and Result tell
 * success, failure and end of input apart.
 */
#include "runtime/format.h"

#include <gtest/gtest.h>

#include "runtime/error.h"

namespace qm {
namespace {

TEST(QuoteTest, EscapesWhatWouldBreakALine) {
  // The nul case passes its length, 5, since a string built from the bare literal would stop at
  // the zero byte.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab\r", R"("line\nnext\ttab\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\xff\x7f", R"("\xff\x7f")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Hex16Test, ZeroPadsToSixteenDigits) {
  EXPECT_EQ(Hex16(0), "0000000000000000");
  EXPECT_EQ(Hex16(0xabcdef), "0000000000abcdef");
  EXPECT_EQ(Hex16(~0ull), "ffffffffffffffff");
}

TEST(ErrorTest, EofIsDistinctFromAnErrorWithTheSameText) {
  EXPECT_TRUE(Error::Eof().IsEof());
  EXPECT_FALSE(Error("EOF").IsEof());
  EXPECT_FALSE(Error::Eof() == Error("EOF"));
  EXPECT_TRUE(Error().Ok());
  EXPECT_EQ(Error("").Message(), "unknown error");
  // A Result is built from either an Error or a value; Err() can also be asked on success and is
  // then Ok.
  Result<int> r = Error("boom");
  EXPECT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().Message(), "boom");
  Result<int> v = 7;
  EXPECT_TRUE(v.Ok());
  EXPECT_EQ(*v, 7);
  EXPECT_TRUE(v.Err().Ok());
}

}  // namespace
}  // namespace qm
