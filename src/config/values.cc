// Readers and text forms of the option values. The readers follow the usual command-line conventions for
// numbers (0x hexadecimal, leading-zero octal), booleans (1, t, true, ...) and durations (2h45m).
#include "config/values.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qm::config {

namespace {

bool IsDigitIn(char c, int base) {
  int d;
  if (c >= '0' && c <= '9') {
    d = c - '0';
  } else if (c >= 'a' && c <= 'z') {
    d = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'Z') {
    d = c - 'A' + 10;
  } else {
    return false;
  }
  return d < base;
}

// The magnitude of an unsigned number text without sign; base from its prefix.
Result<uint64_t> ParseMagnitude(std::string_view s) {
  if (s.empty()) return Error(kParseError);
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16, prefixed = true, s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8, prefixed = true, s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2, prefixed = true, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);  // leading zero: octal
      prefixed = true;
    }
  }
  // Underscores may separate digits of a prefixed number only: never leading, trailing or doubled.
  std::string digits;
  char prev = 0;
  for (char c : s) {
    if (c == '_') {
      if (!prefixed || prev == '_') return Error(kParseError);
    } else {
      if (!IsDigitIn(c, base)) return Error(kParseError);
      digits.push_back(c);
    }
    prev = c;
  }
  if (prev == '_' || digits.empty()) return Error(kParseError);
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec == std::errc::result_out_of_range) return Error(kRangeError);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return Error(kParseError);
  return v;
}

// Digits of v/10^prec after the decimal point, trailing zeros dropped; v becomes the integer part.
std::string Fraction(uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  return print ? "." + digits : "";
}

}  // namespace

Result<bool> ParseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) return false;
  return Error(kParseError);
}

Result<int64_t> ParseInt64(std::string_view text) {
  bool neg = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  Result<uint64_t> m = ParseMagnitude(text);
  if (!m.Ok()) return m.Err();
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    if (*m > kMaxPos + 1) return Error(kRangeError);
    return *m == kMaxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(*m);
  }
  if (*m > kMaxPos) return Error(kRangeError);
  return static_cast<int64_t>(*m);
}

Result<uint64_t> ParseUint64(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) return Error(kParseError);
  return ParseMagnitude(text);
}

Result<double> ParseFloat(std::string_view text) {
  std::string s(text);
  std::string lower = s;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string_view body = lower;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == "inf" || body == "infinity") return neg ? -HUGE_VAL : HUGE_VAL;
  if (body == "nan") return std::nan("");
  if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body[0])) || body[0] == '.')) {
    return Error(kParseError);
  }
  // Hexadecimal floats need a p exponent; decimal ones are read exactly as written.
  std::chars_format fmtKind = std::chars_format::general;
  if (body.size() > 2 && body[0] == '0' && body[1] == 'x') {
    body.remove_prefix(2);
    fmtKind = std::chars_format::hex;
    if (body.find('p') == std::string_view::npos) return Error(kParseError);
  }
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v, fmtKind);
  if (ec == std::errc::result_out_of_range) return Error(kRangeError);
  if (ec != std::errc() || ptr != body.data() + body.size()) return Error(kParseError);
  return neg ? -v : v;
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] { return Error(fmt::format("time: invalid duration \"{}\"", orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // Sums in nanoseconds up to 2^63; the sign is applied at the end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      if (whole > (kLimit - 1) / 10) overflow = true;
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) overflow = true;
    }
    if (overflow) return invalid();
    bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; j++) {
        if (frac > (kLimit - 1) / 10) continue;  // further digits are below precision
        frac = frac * 10 + static_cast<uint64_t>(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) u++;
    if (u == 0) return Error(fmt::format("time: missing unit in duration \"{}\"", orig));
    std::string_view unitName = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    if (unitName == "ns") {
      unit = 1;
    } else if (unitName == "us" || unitName == "\xC2\xB5s" || unitName == "\xCE\xBCs") {
      unit = 1000;
    } else if (unitName == "ms") {
      unit = 1000000;
    } else if (unitName == "s") {
      unit = 1000000000;
    } else if (unitName == "m") {
      unit = 60ULL * 1000000000;
    } else if (unitName == "h") {
      unit = 3600ULL * 1000000000;
    } else {
      return Error(fmt::format("time: unknown unit \"{}\" in duration \"{}\"", unitName, orig));
    }
    if (whole > kLimit / unit) return invalid();
    uint64_t v = whole * unit;
    if (frac > 0) {
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (!neg && total > kLimit - 1) return invalid();
  if (neg) return Duration(total == kLimit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(total));
  return Duration(static_cast<int64_t>(total));
}

std::string DurationText(Duration d) {
  const int64_t ns = d.count();
  const bool neg = ns < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u == 0) return "0s";
  if (u < 1000000000) {
    // Below one second the largest fitting unit is used, like 1.2ms.
    std::string unit;
    int prec;
    if (u < 1000) {
      prec = 0, unit = "ns";
    } else if (u < 1000000) {
      prec = 3, unit = "\xC2\xB5s";
    } else {
      prec = 6, unit = "ms";
    }
    std::string frac = Fraction(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    std::string frac = Fraction(u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string FloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest round-trip digits and decimal exponent, then the form by the exponent.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, end);  // like -1.2345e+06
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::atoi(sci.c_str() + e + 1);
  bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  std::string out;
  if (exp < -4 || exp >= 6) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
  } else if (exp < 0) {
    out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else {
    const size_t intLen = static_cast<size_t>(exp) + 1;
    if (digits.size() <= intLen) {
      out = digits + std::string(intLen - digits.size(), '0');
    } else {
      out = digits.substr(0, intLen) + "." + digits.substr(intLen);
    }
  }
  return neg ? "-" + out : out;
}

Error BoolValue::Set(std::string_view text) {
  Result<bool> v = ParseBool(text);
  if (!v.Ok()) return v.Err();
  *p_ = *v;
  return {};
}

std::string IntBounds::Text() const {
  std::string range;
  if (Max == std::numeric_limits<int64_t>::max()) {
    range = fmt::format("at least {}", Min);
  } else if (Min == std::numeric_limits<int64_t>::min()) {
    range = fmt::format("at most {}", Max);
  } else {
    range = fmt::format("{}..{}", Min, Max);
  }
  return Also ? fmt::format("{} or {}", *Also, range) : range;
}

std::string FloatBounds::Text() const {
  if (std::isinf(Max)) return fmt::format("at least {}", FloatText(Min));
  if (std::isinf(Min)) return fmt::format("at most {}", FloatText(Max));
  return fmt::format("{}..{}", FloatText(Min), FloatText(Max));
}

Error OutOfBounds(const std::string& allowed) { return Error(fmt::format("out of range; allowed: {}", allowed)); }

Error FloatValue::Set(std::string_view text) {
  Result<double> v = ParseFloat(text);
  if (!v.Ok()) {
    if (bounds_ && v.Err().Message() == kRangeError) return OutOfBounds(bounds_->Text());
    return v.Err();
  }
  if (bounds_ && !bounds_->Contains(*v)) return OutOfBounds(bounds_->Text());
  *p_ = *v;
  return {};
}

Error DurationValue::Set(std::string_view text) {
  Result<Duration> v = ParseDuration(text);
  if (!v.Ok()) return v.Err();
  *p_ = *v;
  return {};
}

StringChoose StringChoose::NewStringChoose(std::string_view def, const std::vector<std::string>& choices) {
  StringChoose c;
  c.options_.emplace(std::string(def), 0);
  for (const std::string& s : choices) c.options_.emplace(s, 0);
  c.choice_ = std::string(def);
  return c;
}

StringChoose StringChoose::NewStringChooseMap(const std::map<std::string, int>& options, std::string_view def) {
  StringChoose c;
  c.options_.insert(options.begin(), options.end());
  if (c.Set(def)) ProgrammingError(fmt::format("Invalid StringChoose map default option [{}]", def));
  return c;
}

Error StringChoose::Set(std::string_view text) {
  if (options_.find(text) == options_.end()) return Error("value not allowed");
  choice_ = std::string(text);
  return {};
}

int StringChoose::Int() const {
  auto it = options_.find(choice_);
  return it == options_.end() ? 0 : it->second;
}

Error StringSlice::Set(std::string_view text) {
  std::vector<std::string> items;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    if (!piece.empty()) items.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  items_ = std::move(items);
  if (items_.empty()) return Error("empty list");
  return {};
}

std::string StringSlice::String() const {
  std::string out;
  for (size_t i = 0; i < items_.size(); i++) {
    if (i) out.push_back(',');
    out += items_[i];
  }
  return out;
}

void ProgrammingError(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace qm::config
