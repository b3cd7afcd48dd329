// The messages of a login and of the commands that change who a connection is: the server's greeting, the
// client's handshake response, COM_CHANGE_USER and COM_INIT_DB. Each parser reads one whole framed payload
// (a payload cut short is malformed: the caller passes only whole ones).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "mysql/payload.h"

namespace qm::mysql {

using MySQLHandshakeType = uint8_t;
inline constexpr MySQLHandshakeType HandshakeTypeNone = 0, HandshakeTypeV9 = 9, HandshakeTypeV10 = 10,
                                    HandshakeTypeBlocked = 0xFF;

// The database and user names a login stands for when it names none.
inline constexpr std::string_view kNullDatabase = "null_database";
inline constexpr std::string_view kUnknownUser = "unknown_user";
// The database of a connection whose login was not seen.
inline constexpr std::string_view kUnknownDatabase = "unknown_database";

bool validDatabaseName(std::string_view name);
// `restrictedAscii`: letters, digits, '_' and '.' only (the pre-4.1 handshake).
bool validUserName(std::string_view name, bool restrictedAscii);

// The server's first packet: a greeting of protocol version 9 or 10, or the error of a blocked host.
struct WelcomeResult {
  MySQLHandshakeType type = HandshakeTypeNone;
  uint32_t connectionId = 0;
  bool haveCapabilities = false;  // a version 10 greeting long enough to carry the server's flags
  uint32_t serverCapabilities = 0;
  uint32_t extendedCapabilities = 0;  // MariaDB's, when the server is one (CLIENT_MYSQL clear)
};
// A greeting's type is kNone when the payload is none of these.
WelcomeResult ParseGreeting(std::span<const uint8_t> payload);

// The client's answer to the greeting, 4.1 or older. A database is "null_database" when none is named.
struct handshakeResponsePacket {
  uint32_t capabilityFlags = 0;
  std::string user;
  std::string database;
};
Parsed ParseHandshakeResponse(std::span<const uint8_t> payload, handshakeResponsePacket& out);

// COM_CHANGE_USER: the user and database the connection asks to become.
struct changeUserRequestPacket {
  std::string user;
  std::string database;
};
Parsed ParseChangeUser(std::span<const uint8_t> payload, changeUserRequestPacket& out);

// COM_INIT_DB: the database named.
Parsed ParseInitDb(std::span<const uint8_t> payload, std::string& database);

}  // namespace qm::mysql
