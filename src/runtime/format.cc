/*
 * Renders arbitrary bytes and ids as printable ASCII for messages.
 */
#include "runtime/format.h"

#include <fmt/format.h>

namespace qm {

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  // Read as unsigned so that high bytes format as two hex digits, not as negative numbers.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // UTF-8 is escaped byte by byte: the bytes c3 a9 become \xc3\xa9.
        if (c < 0x20 || c >= 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string Hex16(uint64_t v) { return fmt::format("{:016x}", v); }

}  // namespace qm
