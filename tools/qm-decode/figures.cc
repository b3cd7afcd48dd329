/*
 * Turns numbers and UTF-8 text into the pieces that report lines are built from. Widths are
 * counted in code points rather than bytes, so "µ" and "…" take one column each, and the padding
 * and cutting functions share that count. Nothing here keeps state between calls.
 */
#include "qm-decode/figures.h"

#include <fmt/format.h>

#include <cmath>

namespace qm::decode {

std::string Thousands(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); i++) {
    // A comma goes in wherever a multiple of three digits is left: 1234567 gets one with 6 left
    // and one with 3 left.
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string Time(double us) {
  // Each limit is where rounding would add a digit: 999.5 would print as "1000 µs", so it moves on
  // to "1.00 ms".
  if (us < 999.5) return fmt::format("{:.0f} µs", us);
  const double ms = us / 1000;
  if (ms < 9.995) return fmt::format("{:.2f} ms", ms);
  if (ms < 99.95) return fmt::format("{:.1f} ms", ms);
  if (ms < 999.5) return fmt::format("{:.0f} ms", ms);
  const double s = ms / 1000;
  if (s < 9.995) return fmt::format("{:.2f} s", s);
  if (s < 99.95) return fmt::format("{:.1f} s", s);
  return fmt::format("{} s", Thousands(static_cast<uint64_t>(std::llround(s))));
}

std::string Rate(double r) {
  // Rounding once, in tenths, carries into the whole part: 999.96 gives 10000 tenths, hence
  // "1,000.0". The rate must not be negative.
  const uint64_t tenths = static_cast<uint64_t>(std::llround(r * 10));
  return fmt::format("{}.{}", Thousands(tenths / 10), tenths % 10);
}

std::string Percent(double part, double whole) {
  if (whole <= 0) return "-";
  return fmt::format("{:.1f} %", 100 * part / whole);
}

size_t Columns(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string Right(std::string_view s, size_t width) {
  const size_t c = Columns(s);
  return std::string(c < width ? width - c : 0, ' ') + std::string(s);
}

std::string Left(std::string_view s, size_t width) {
  const size_t c = Columns(s);
  return std::string(s) + std::string(c < width ? width - c : 0, ' ');
}

std::string OneLine(std::string_view s, size_t width) {
  std::string out;
  size_t cols = 0;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    const bool starts = (c & 0xC0) != 0x80;
    // With width 3, "abcd" stops at "d", gives up "c" and returns "ab…". Continuation bytes go
    // before their lead byte, so no character is split. Width 0 still yields the ellipsis for text
    // that is not empty.
    if (starts && cols + 1 > width) {
      // Room for the ellipsis: take back the last character.
      while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
      if (!out.empty()) out.pop_back();
      return out + "…";
    }
    if (starts) cols++;
    out += c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c);
  }
  return out;
}

std::string ShareLine(const char* label, const analytics::ShareCounter& c, uint64_t calls) {
  std::string l = fmt::format("    {:<11}", label);
  size_t n = 0;
  for (const auto& [name, count] : c.Sorted()) {
    // The ninth name only shows that there are more.
    if (n++ == 8) {
      l += ", …";
      break;
    }
    l += fmt::format("{}{} {}", n > 1 ? ", " : "", name.empty() ? "(none)" : name,
                     Percent(static_cast<double>(count), static_cast<double>(calls)));
  }
  return l;
}

}  // namespace qm::decode
