// Framing and the small fixed packets of the MySQL client/server protocol, read from one direction of a
// captured connection. Every operation either consumes a whole item or fails and leaves the cursor where
// it was (exceptions are named), so that the caller can retry when more bytes have arrived.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/error.h"
#include "tcp/stream.h"

namespace qm::mysql {

using tcp::TcpReader;
using Packet = std::vector<uint8_t>;

using MySQLPacketType = uint8_t;
inline constexpr MySQLPacketType PacketTypeOK = 0x00;
inline constexpr MySQLPacketType PacketTypeOther = 0x01;
inline constexpr MySQLPacketType PacketTypeLocalInfile = 0xFB;
inline constexpr MySQLPacketType PacketTypeEOF = 0xFE;
inline constexpr MySQLPacketType PacketTypeERR = 0xFF;

inline constexpr uint16_t SERVER_MORE_RESULTS_EXISTS = 0x0008;
inline constexpr uint16_t SERVER_STATUS_NO_GOOD_INDEX_USED = 0x0010;
inline constexpr uint16_t SERVER_STATUS_NO_INDEX_USED = 0x0020;
inline constexpr uint16_t SERVER_QUERY_WAS_SLOW = 0x0800;
inline constexpr uint16_t interestingFlags = 0x0830;

inline constexpr uint32_t kMaxPayload = 0xFFFFFC;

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

// The named error values.
const Error& unexpectedValueError();
const Error& payloadBiggerThanExpectedError();
const Error& corruptPayload();
const Error& payloadTooLong();
const Error& payloadInvalidLen();

struct HdrExtra {
  std::vector<uint8_t> extra;
  uint32_t remaining = 0;
  bool ok = false;
};
HdrExtra extractPacketHdrExtraLen(TcpReader& r, uint32_t extraLen);
std::optional<std::vector<uint8_t>> extractPacketHdrPlusExtra(TcpReader& r, uint32_t extraLen);
Result<uint32_t> ExtractPacketHdr(TcpReader& r);
Error SkipPacketHdr(TcpReader& r);
std::optional<Packet> ExtractPacket(TcpReader& r);
Result<Packet> ExtractPacketDetailed(TcpReader& r, bool allowRemainingStuff, uint32_t maxPayloadSize);
uint32_t SkipPacket(TcpReader& r);
Error SkipPackets(TcpReader& r, uint64_t n);
bool HasPacket(TcpReader& r);
Result<uint8_t> PeekPktCommand(TcpReader& r);
Result<MySQLPacketType> PeekPktType(TcpReader& r);
Result<uint8_t> RawPeekPktType(TcpReader& r);
Result<uint32_t> PeekStmtId(TcpReader& r);
Result<uint64_t> ExtractLengthEncodedInteger(TcpReader& r);
uint64_t readNumber_uint64(const uint8_t b[8]);
Result<std::string> extractCString(TcpReader& r);
Result<std::string> extractPascalString(TcpReader& r);
Result<okPacket> ExtractOkPacket(TcpReader& r);
Result<errPacket> ExtractErrPacket(TcpReader& r);
Result<eofPacket> ExtractEofPacket(TcpReader& r);
struct PrepareOk {
  uint32_t stmtId = 0;
  uint16_t params = 0;
  uint16_t columns = 0;
  uint16_t warnings = 0;
};
Result<PrepareOk> ExtractPrepareOKPacket(TcpReader& r);
std::string str2hex(std::string_view s);

}  // namespace qm::mysql
