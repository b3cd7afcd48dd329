// Typed option values and their text forms. Every option holds a Value bound to the program's own variable:
// Set reads a text (and fails with an error for text it cannot read), String renders the current content.
// The text forms are the ones users see in the usage text and in the reported configuration, so numbers,
// durations and booleans print the way they are typed on the command line (5s, 1h0m0s, 0.1, true).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/error.h"

namespace qm::config {

using Duration = std::chrono::nanoseconds;

// The shared reasons a number does not read; the option set puts the option's name around them.
inline constexpr const char* kParseError = "parse error";
inline constexpr const char* kRangeError = "value out of range";

// The values an integer option accepts: Min..Max, and optionally one value outside that range that has a
// meaning of its own (-1 for "no limit").
struct IntBounds {
  int64_t Min = std::numeric_limits<int64_t>::min();
  int64_t Max = std::numeric_limits<int64_t>::max();
  std::optional<int64_t> Also;

  template <std::integral T>
  bool Contains(T v) const {
    return (std::cmp_greater_equal(v, Min) && std::cmp_less_equal(v, Max)) || (Also && std::cmp_equal(v, *Also));
  }
  // "1..2147483647", "at least 16", "-1 or at least 16".
  std::string Text() const;
};

// The values a floating-point option accepts: Min..Max (NaN never).
struct FloatBounds {
  double Min = -std::numeric_limits<double>::infinity();
  double Max = std::numeric_limits<double>::infinity();
  bool Contains(double v) const { return v >= Min && v <= Max; }
  std::string Text() const;
};

// The reason a value outside the declared bounds is refused: names the allowed values.
Error OutOfBounds(const std::string& allowed);

class Value {
 public:
  virtual ~Value() = default;
  virtual Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // A boolean option may be given bare (-name) and takes a value only in the -name=value form.
  virtual bool IsBool() const { return false; }
  // Restricts the values Set accepts; false for a kind of value that has no such bounds.
  virtual bool SetBounds(const IntBounds&) { return false; }
  virtual bool SetBounds(const FloatBounds&) { return false; }
};

// Readers and text forms shared by the option values and the configuration-file reader.
Result<bool> ParseBool(std::string_view text);
// Decimal, 0x/0o/0b prefixed, or leading-zero octal; an optional sign (signed only); '_' between digits of a
// prefixed number.
Result<int64_t> ParseInt64(std::string_view text);
Result<uint64_t> ParseUint64(std::string_view text);
Result<double> ParseFloat(std::string_view text);
// Decimal numbers with unit suffixes: 300ms, -1.5h, 2h45m (units ns, us, µs, ms, s, m, h); "0" alone.
Result<Duration> ParseDuration(std::string_view text);
// 1h0m0s, 5s, 300ms, 1.5µs, 0s.
std::string DurationText(Duration d);
// The shortest text that reads back to the same number, in exponent form for magnitudes of one million and
// above or below 0.0001 (1e+06, 1e-05, 0.1, 360).
std::string FloatText(double v);

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Error Set(std::string_view text) override;
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBool() const override { return true; }

 private:
  bool* p_;
};

// Any integer variable: signed ones read an optional sign, unsigned ones reject one; out-of-range values
// fail rather than wrap. With bounds, every refused number (a negative one for an unsigned option too)
// fails with the text of the allowed values, and the variable keeps its value.
template <std::integral T>
requires(!std::same_as<T, bool>) class IntValue final : public Value {
 public:
  explicit IntValue(T* p) : p_(p) {}
  Error Set(std::string_view text) override {
    const auto refused = [&](const Error& err) {
      if (bounds_ && err.Message() == kRangeError) return OutOfBounds(bounds_->Text());
      return err;
    };
    T value;
    if constexpr (std::is_signed_v<T>) {
      Result<int64_t> v = ParseInt64(text);
      if (!v.Ok()) return refused(v.Err());
      if (!std::in_range<T>(*v)) return refused(Error(kRangeError));
      value = static_cast<T>(*v);
    } else {
      Result<uint64_t> v = ParseUint64(text);
      if (!v.Ok()) {
        // A negative number is a number all the same: say which ones are allowed.
        if (bounds_ && !text.empty() && text[0] == '-' && ParseInt64(text).Ok()) return refused(Error(kRangeError));
        return v.Err();
      }
      if (!std::in_range<T>(*v)) return refused(Error(kRangeError));
      value = static_cast<T>(*v);
    }
    if (bounds_ && !bounds_->Contains(value)) return refused(Error(kRangeError));
    *p_ = value;
    return {};
  }
  std::string String() const override { return std::to_string(*p_); }
  bool SetBounds(const IntBounds& b) override {
    bounds_ = b;
    return true;
  }

 private:
  T* p_;
  std::optional<IntBounds> bounds_;
};

class FloatValue final : public Value {
 public:
  explicit FloatValue(double* p) : p_(p) {}
  Error Set(std::string_view text) override;
  std::string String() const override { return FloatText(*p_); }
  bool SetBounds(const FloatBounds& b) override {
    bounds_ = b;
    return true;
  }

 private:
  double* p_;
  std::optional<FloatBounds> bounds_;
};

class DurationValue final : public Value {
 public:
  explicit DurationValue(Duration* p) : p_(p) {}
  Error Set(std::string_view text) override;
  std::string String() const override { return DurationText(*p_); }

 private:
  Duration* p_;
};

class StringValue final : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Error Set(std::string_view text) override {
    *p_ = std::string(text);
    return {};
  }
  std::string String() const override { return *p_; }

 private:
  std::string* p_;
};

// One word from a fixed set, each word mapped to an integer. Matching is exact (case-sensitive).
class StringChoose final : public Value {
 public:
  // The default and every listed choice are allowed, each mapped to 0.
  static StringChoose NewStringChoose(std::string_view def, const std::vector<std::string>& choices);
  // The map's words are allowed; a default outside the map is a programming error that stops the program.
  static StringChoose NewStringChooseMap(const std::map<std::string, int>& options, std::string_view def);

  Error Set(std::string_view text) override;
  std::string String() const override { return choice_; }
  int Int() const;
  bool Is(std::string_view text) const { return choice_ == text; }

 private:
  std::map<std::string, int, std::less<>> options_;
  std::string choice_;
};

// A list of strings; its text form is the elements joined with ",". Set splits at every ",", drops empty
// pieces and trims nothing; a text without any piece leaves the list empty and fails.
class StringSlice final : public Value {
 public:
  StringSlice() = default;
  StringSlice(std::initializer_list<std::string> items) : items_(items) {}
  Error Set(std::string_view text) override;
  std::string String() const override;
  const std::vector<std::string>& Items() const { return items_; }

 private:
  std::vector<std::string> items_;
};

// Stops the program for a mistake in the program itself (never for user input).
[[noreturn]] void ProgrammingError(const std::string& message);

}  // namespace qm::config
