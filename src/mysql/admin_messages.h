// Administrative commands (COM_PING, COM_STATISTICS, COM_REFRESH, replication commands...): a command is
// reported only when its one payload has the length and shape the command has, so that a stray byte that
// happens to be a command number is not counted as one.
#pragma once

#include <cstdint>
#include <span>

#include "mysql/commands.h"
#include "mysql/payload.h"

namespace qm::mysql {

// kDone when the whole payload is command `c` in its shape; kMalformed for another shape, or a command that
// is not an administrative one.
Parsed ParseAdminCommand(MySQLProtocolCommand c, std::span<const uint8_t> payload);
inline bool isAdminCommand(MySQLProtocolCommand c, std::span<const uint8_t> payload) {
  return ParseAdminCommand(c, payload) == Parsed::kDone;
}

}  // namespace qm::mysql
