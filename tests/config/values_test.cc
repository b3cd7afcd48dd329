// Every value kind: what it reads, how it prints, and what it refuses.
#include "config/values.h"

#include <gtest/gtest.h>

#include <functional>

#include "config/config.h"

namespace qm::config {
namespace {

struct ValueCase {
  const char* kind;
  const char* input;
  const char* text;   // the value's text after a successful Set
  const char* error;  // or the error of the option set ("" when Set succeeds)
};

// Declares one option of the given kind named "v", sets it from the command line and reports the outcome.
std::pair<std::string, std::string> SetOne(const std::string& kind, const std::string& input) {
  static bool b;
  static long i;
  static unsigned long u;
  static int32_t i32;
  static int64_t i64;
  static uint64_t u64;
  static double f;
  static Duration d;
  static std::string s;
  static StringChoose choice;
  static StringSlice slice;
  Config c;
  c.Name = "t";
  if (kind == "bool") c.Add(&(b = false), "v", "");
  if (kind == "int") c.Add(&(i = 0), "v", "");
  if (kind == "uint") c.Add(&(u = 0), "v", "");
  if (kind == "int32") c.Add(&(i32 = 0), "v", "");
  if (kind == "int64") c.Add(&(i64 = 0), "v", "");
  if (kind == "uint64") c.Add(&(u64 = 0), "v", "");
  if (kind == "float") c.Add(&(f = 0), "v", "");
  if (kind == "duration") c.Add(&(d = Duration(0)), "v", "");
  if (kind == "string") c.Add(&(s = ""), "v", "");
  if (kind == "choice") {
    choice = StringChoose::NewStringChoose("auto", {"false", "true"});
    c.Add(&choice, "v", "");
  }
  if (kind == "list") {
    slice = StringSlice{"x"};
    c.Add(&slice, "v", "");
  }
  Error err = c.Parse({"-v=" + input}, {});
  return {c.Flags().Lookup("v")->value->String(), err.Ok() ? "" : err.Message()};
}

TEST(Values, ReadAndPrintEveryKind) {
  const ValueCase cases[] = {
      {"bool", "true", "true", ""},
      {"bool", "1", "true", ""},
      {"bool", "T", "true", ""},
      {"bool", "FALSE", "false", ""},
      {"bool", "yes", "false", "invalid boolean value \"yes\" for -v: parse error"},
      {"int", "42", "42", ""},
      {"int", "-7", "-7", ""},
      {"int", "0x1F", "31", ""},
      {"int", "017", "15", ""},
      {"int", "-9223372036854775808", "-9223372036854775808", ""},
      {"int", "9223372036854775808", "0", "invalid value \"9223372036854775808\" for flag -v: value out of range"},
      {"int", "1e+06", "0", "invalid value \"1e+06\" for flag -v: parse error"},
      {"int", "08", "0", "invalid value \"08\" for flag -v: parse error"},
      {"int", "", "0", "invalid value \"\" for flag -v: parse error"},
      {"int32", "2147483647", "2147483647", ""},
      {"int32", "2147483648", "0", "invalid value \"2147483648\" for flag -v: value out of range"},
      {"uint", "18446744073709551615", "18446744073709551615", ""},
      {"uint", "18446744073709551616", "0", "invalid value \"18446744073709551616\" for flag -v: value out of range"},
      {"uint", "-1", "0", "invalid value \"-1\" for flag -v: parse error"},
      {"uint", "+1", "0", "invalid value \"+1\" for flag -v: parse error"},
      {"int64", "-0x10", "-16", ""},
      {"uint64", "0b101", "5", ""},
      {"float", "0.1", "0.1", ""},
      {"float", "360", "360", ""},
      {"float", "1000000", "1e+06", ""},
      {"float", "123456.5", "123456.5", ""},
      {"float", "0.0001", "0.0001", ""},
      {"float", "0.00001", "1e-05", ""},
      {"float", "-2.5e-7", "-2.5e-07", ""},
      {"float", "Inf", "+Inf", ""},
      {"float", "1.5x", "0", "invalid value \"1.5x\" for flag -v: parse error"},
      {"duration", "300ms", "300ms", ""},
      {"duration", "2h45m", "2h45m0s", ""},
      {"duration", "1.5h", "1h30m0s", ""},
      {"duration", "1h", "1h0m0s", ""},
      {"duration", "5s", "5s", ""},
      {"duration", "1.5us", "1.5\xC2\xB5s", ""},
      {"duration", "-90s", "-1m30s", ""},
      {"duration", "0", "0s", ""},
      {"duration", "5", "0s", "invalid value \"5\" for flag -v: time: missing unit in duration \"5\""},
      {"duration", "5d", "0s", "invalid value \"5d\" for flag -v: time: unknown unit \"d\" in duration \"5d\""},
      {"duration", "", "0s", "invalid value \"\" for flag -v: time: invalid duration \"\""},
      {"duration", "9999999999h", "0s",
       "invalid value \"9999999999h\" for flag -v: time: invalid duration \"9999999999h\""},
      {"string", "a b,\"c\"", "a b,\"c\"", ""},
      {"choice", "true", "true", ""},
      {"choice", "TRUE", "auto", "invalid value \"TRUE\" for flag -v: value not allowed"},
      {"list", "a,,b", "a,b", ""},
      {"list", " a, b", " a, b", ""},
      {"list", ",,", "", "invalid value \",,\" for flag -v: empty list"},
  };
  for (const ValueCase& c : cases) {
    auto [text, error] = SetOne(c.kind, c.input);
    EXPECT_EQ(text, c.text) << c.kind << " " << c.input;
    EXPECT_EQ(error, c.error) << c.kind << " " << c.input;
  }
}

TEST(Values, StringChooseMapsWordsToIntegers) {
  StringChoose s = StringChoose::NewStringChooseMap({{"false", 0}, {"always", 8}, {"on-truncate", 16}}, "false");
  EXPECT_EQ(s.Int(), 0);
  ASSERT_TRUE(s.Set("on-truncate").Ok());
  EXPECT_EQ(s.Int(), 16);
  EXPECT_TRUE(s.Is("on-truncate"));
  EXPECT_FALSE(s.Set("ALWAYS").Ok());
  EXPECT_EQ(s.String(), "on-truncate");  // a refused word leaves the choice
  StringChoose plain = StringChoose::NewStringChoose("auto-false", {"false", "true"});
  ASSERT_TRUE(plain.Set("true").Ok());
  EXPECT_EQ(plain.Int(), 0);
}

TEST(ValuesDeathTest, ProgrammingErrorsStopTheProgram) {
  EXPECT_DEATH(StringChoose::NewStringChooseMap({{"a", 1}}, "b"), "Invalid StringChoose map default option \\[b\\]");
  EXPECT_DEATH(
      {
        Config c;
        c.Add(static_cast<std::string*>(nullptr), "nothing", "");
      },
      "variable type not supported for option nothing");
}

TEST(Values, DurationTextRoundTrips) {
  for (const char* t :
       {"1ns", "999ns", "1.001ms", "59.999999999s", "2562047h47m16.854775807s", "-2562047h47m16.854775808s"}) {
    Result<Duration> d = ParseDuration(t);
    ASSERT_TRUE(d.Ok()) << t << " " << d.Err().Message();
    EXPECT_EQ(DurationText(*d), t);
  }
}

}  // namespace
}  // namespace qm::config
