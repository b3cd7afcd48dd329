// Figures as people read them, shared by the reports of qm-decode: units on times, thousands separators on
// counts, text cut to a width in display columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "analytics/profile.h"

namespace qm::decode {

// "12,345,678".
std::string Thousands(uint64_t n);
// Three significant digits and a unit: "87 µs", "4.77 ms", "12.3 ms", "1.25 s".
std::string Time(double us);
// A rate with thousands separators and one decimal: "10,944.6".
std::string Rate(double r);
// "12.5 %", or "-" when whole is not positive.
std::string Percent(double part, double whole);
// Display columns of UTF-8 text (one per code point).
size_t Columns(std::string_view s);
// Padded with blanks on the left (Right) or right (Left) to width columns; longer text is kept whole.
std::string Right(std::string_view s, size_t width);
std::string Left(std::string_view s, size_t width);
// The text on one line (control characters as blanks), cut to at most width columns with an ellipsis.
std::string OneLine(std::string_view s, size_t width);
// "    users      app 75.0 %, batch 25.0 %": a family's eight largest shares of one kind, then "…".
std::string ShareLine(const char* label, const analytics::ShareCounter& c, uint64_t calls);

}  // namespace qm::decode
