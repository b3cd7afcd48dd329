#include "mysql/admin_messages.h"

#include <algorithm>

namespace qm::mysql {

namespace {

// COM_FIELD_LIST: a table name (NUL-terminated, not empty) and a column pattern.
bool FieldList(std::span<const uint8_t> b) {
  return b.size() >= 3 && b[1] != 0x00 && std::find(b.begin() + 2, b.end(), 0x00) != b.end();
}
// COM_SHUTDOWN: alone, or with a shutdown level of "default" or "wait for connections".
bool Shutdown(std::span<const uint8_t> b) { return b.size() == 1 || (b.size() == 2 && (b[1] == 0x00 || b[1] == 0x10)); }
// COM_BINLOG_DUMP: position (4), flags (2, the low byte 0 or 1), server id (4), then the file name.
bool BinlogDump(std::span<const uint8_t> b) { return b.size() > 11 && b[5] <= 1 && b[6] == 0x00; }

// The payload length of the commands with a fixed one, or a minimum (`atLeast`); 0 for no such command.
struct Size {
  size_t bytes = 0;
  bool atLeast = false;
};
Size FixedSize(MySQLProtocolCommand c) {
  switch (c) {
    case COM_STATISTICS:
    case COM_PROCESS_INFO:
    case COM_DEBUG:
    case COM_PING:
    case COM_DAEMON:
    case COM_RESET_CONNECTION:
      return {1};
    case COM_REFRESH:
      return {2};
    case COM_SET_OPTION:
      return {3};
    case COM_PROCESS_KILL:
    case COM_STMT_RESET:
      return {5};
    case COM_STMT_FETCH:
      return {9};
    case COM_BINLOG_DUMP_GTID:
      return {20, true};
    case COM_REGISTER_SLAVE:
      return {21, true};
    default:
      return {};
  }
}

}  // namespace

Parsed ParseAdminCommand(MySQLProtocolCommand c, std::span<const uint8_t> payload) {
  switch (c) {
    case COM_FIELD_LIST:
      return ParsedIf(FieldList(payload));
    case COM_SHUTDOWN:
      return ParsedIf(Shutdown(payload));
    case COM_BINLOG_DUMP:
      return ParsedIf(BinlogDump(payload));
    default: {
      const Size s = FixedSize(c);
      if (s.bytes == 0) return Parsed::kMalformed;
      return ParsedIf(s.atLeast ? payload.size() >= s.bytes : payload.size() == s.bytes);
    }
  }
}

}  // namespace qm::mysql
