// The server's small answers: OK, ERR and EOF. Each parser reads one framed payload and says whether it had
// the shape; the caller has already looked at the first byte to choose the parser.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "mysql/payload.h"

namespace qm::mysql {

// First bytes of a server packet.
inline constexpr uint8_t kOkHeader = 0x00;
inline constexpr uint8_t kLocalInfileHeader = 0xFB;
inline constexpr uint8_t kEofHeader = 0xFE;
inline constexpr uint8_t kErrHeader = 0xFF;
// An EOF packet of the classic protocol: 0xFE, warnings, status; always 5 bytes. A 0xFE packet of 9 bytes
// or more is something else (a row, or under CLIENT_DEPRECATE_EOF the OK that ends a result set).
inline constexpr uint64_t kEofLength = 5;
inline constexpr uint64_t kEofLengthBelow = 9;

// Status flags of OK and EOF packets.
inline constexpr uint16_t SERVER_MORE_RESULTS_EXISTS = 0x0008;
inline constexpr uint16_t SERVER_STATUS_NO_GOOD_INDEX_USED = 0x0010;
inline constexpr uint16_t SERVER_STATUS_NO_INDEX_USED = 0x0020;
inline constexpr uint16_t SERVER_STATUS_CURSOR_EXISTS = 0x0040;
inline constexpr uint16_t SERVER_QUERY_WAS_SLOW = 0x0800;
// The flags an event carries.
inline constexpr uint16_t interestingFlags = 0x0830;

// The error a refused connection from a blocked host gets, sometimes before any greeting.
inline constexpr uint16_t kErrHostBlocked = 1129;
// A MariaDB progress report travels as an ERR packet with this code; the command's own answer still follows.
inline constexpr uint16_t kProgressReportCode = 0xFFFF;

struct okPacket {
  uint64_t rowsAffected = 0;
  uint64_t lastInsertId = 0;
  uint16_t statusFlags = 0;
  uint16_t warnings = 0;
};
struct errPacket {
  uint16_t code = 0;
  std::string state;
  std::string message;
};
struct eofPacket {
  uint16_t statusFlags = 0;
  uint16_t warnings = 0;
};

// An OK packet: header 0x00, or 0xFE when it ends a result set under CLIENT_DEPRECATE_EOF. What follows the
// warnings (an info text, session-state changes) is not read.
Parsed ParseOk(std::span<const uint8_t> payload, okPacket& out);
// An EOF packet.
Parsed ParseEof(std::span<const uint8_t> payload, eofPacket& out);
// Only the code of an ERR packet: what the decoder needs of most of them.
Parsed ParseErrCode(std::span<const uint8_t> payload, uint16_t& code);
// A whole ERR packet of the 4.1 protocol: '#' and a five-character SQL state of digits and capitals, then the
// message. Only a blocked host's error comes without a state (a server refuses it before any handshake),
// and then its message says so.
Parsed ParseErr(std::span<const uint8_t> payload, errPacket& out);

}  // namespace qm::mysql
