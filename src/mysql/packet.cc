#include "mysql/packet.h"

#include <iterator>

#include "log/log.h"

namespace qm::mysql {

std::string str2hex(std::string_view s) {
  if (s.empty()) return "{}";
  std::string text = "{";
  bool replaced = false;
  for (unsigned char c : s) {
    if (c >= 0x20 && c <= 0x7E) {
      text.push_back(static_cast<char>(c));
    } else {
      text.push_back('.');
      replaced = true;
    }
  }
  text += "}";
  if (replaced) {
    text += "{";
    for (unsigned char c : s) fmt::format_to(std::back_inserter(text), "{:02x}", c);
    text += "}";
  }
  return text;
}

}  // namespace qm::mysql
