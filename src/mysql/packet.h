// Small helpers shared by the parsers of the MySQL protocol's messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "mysql/payload.h"
#include "tcp/stream.h"

namespace qm::mysql {

using tcp::TcpReader;

// An 8-byte little-endian number.
inline uint64_t readNumber_uint64(const uint8_t b[8]) { return LeAt(b, 8); }

// A text for log lines: printable ASCII as it is, other bytes as '.', followed by all bytes in hex when any
// was replaced: "{ab}", "{a.}{6100}".
std::string str2hex(std::string_view s);

}  // namespace qm::mysql
