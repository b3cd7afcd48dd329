// Text forms used in messages: quoted strings with escapes, fixed-width hexadecimal ids, true/false.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

// The text in double quotes with quotes, backslashes and control or non-printable bytes escaped
// (\n, \t, \r, \", \\, and \xNN for the rest), so that any bytes print on one line.
std::string Quote(std::string_view s);

// A 64-bit id as 16 lower-case hexadecimal digits.
std::string Hex16(uint64_t v);

inline const char* BoolText(bool b) { return b ? "true" : "false"; }

}  // namespace qm
