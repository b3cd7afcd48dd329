/*
 * Runs isAdminCommand over a table of client payloads and compares its verdict with the expected
 * one. Valid shapes stand next to near misses, so the table shows that the command byte alone does
 * not decide: length, flags and terminators count too.
 */
#include "mysql/admin_messages.h"

#include <gtest/gtest.h>

#include "mysql/frames.h"

namespace qm::mysql {
namespace {

using namespace qm::testing;

TEST(AdminMessagesTest, ShapesOfAdministrativeCommands) {
  struct Case {
    const char* name;
    // The payload starts with the command byte, so a kill is five bytes: the command and a
    // four-byte id.
    Bytes payload;
    bool admin;
  };
  // Some limits are tested from both sides: registering a replica passes with 20 bytes after the
  // command and fails with 19. A field list needs a table name that is not empty and a zero byte
  // after it.
  const Case cases[] = {
      {"ping", {COM_PING}, true},
      {"ping with a byte more", {COM_PING, 0}, false},
      {"statistics", {COM_STATISTICS}, true},
      {"refresh with its flags", {COM_REFRESH, 0x01}, true},
      {"refresh without", {COM_REFRESH}, false},
      {"set option", {COM_SET_OPTION, 0, 0}, true},
      {"kill", Cat({{COM_PROCESS_KILL}, Le32(12)}), true},
      {"kill cut short", {COM_PROCESS_KILL, 12, 0}, false},
      {"statement reset", Cat({{COM_STMT_RESET}, Le32(1)}), true},
      {"fetch", Cat({{COM_STMT_FETCH}, Le32(1), Le32(100)}), true},
      {"shutdown", {COM_SHUTDOWN}, true},
      {"shutdown waiting for connections", {COM_SHUTDOWN, 0x10}, true},
      {"shutdown of another level", {COM_SHUTDOWN, 0x08}, false},
      {"field list", Cat({{COM_FIELD_LIST}, B("t"), {0}, B("%")}), true},
      {"field list without a table", Cat({{COM_FIELD_LIST}, {0}, B("%")}), false},
      {"field list without a terminator", Cat({{COM_FIELD_LIST}, B("tab")}), false},
      {"binlog dump", Cat({{COM_BINLOG_DUMP}, Le32(4), Le16(0), Le32(2), B("bin.1")}), true},
      {"binlog dump with unknown flags", Cat({{COM_BINLOG_DUMP}, Le32(4), Le16(2), Le32(2), B("bin.1")}), false},
      {"register replica", Cat({{COM_REGISTER_SLAVE}, Bytes(20, 0)}), true},
      {"register replica cut short", Cat({{COM_REGISTER_SLAVE}, Bytes(19, 0)}), false},
      {"binlog dump by GTID", Cat({{COM_BINLOG_DUMP_GTID}, Bytes(19, 0)}), true},
      {"a query is no administrative command", Cat({{COM_QUERY}, B("SELECT 1")}), false},
      {"sleep", {COM_SLEEP}, false},
  };
  for (const Case& c : cases) {
    // The command is passed separately as well as inside the payload. A mismatch does not stop the
    // loop, so the name tells which rows failed.
    EXPECT_EQ(isAdminCommand(c.payload.empty() ? 0 : c.payload[0], c.payload), c.admin) << c.name;
  }
}

}  // namespace
}  // namespace qm::mysql
