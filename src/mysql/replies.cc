/*
 * Checks the header byte of a server answer, then reads its fields in wire order. The chained
 * conditions stop at the first failed read, so a malformed result can leave earlier fields of the
 * output already set.
 */
#include "mysql/replies.h"

namespace qm::mysql {

Parsed ParseOk(std::span<const uint8_t> payload, okPacket& out) {
  PayloadReader r(payload);
  uint8_t header = 0;
  return ParsedIf(r.U8(header) && (header == kOkHeader || header == kEofHeader) && r.LenEnc(out.rowsAffected) &&
                  r.LenEnc(out.lastInsertId) && r.Le16(out.statusFlags) && r.Le16(out.warnings));
}

Parsed ParseEof(std::span<const uint8_t> payload, eofPacket& out) {
  PayloadReader r(payload);
  uint8_t header = 0;
  // Warnings precede the status here, the reverse of an OK packet.
  return ParsedIf(r.U8(header) && header == kEofHeader && r.Le16(out.warnings) && r.Le16(out.statusFlags));
}

Parsed ParseErrCode(std::span<const uint8_t> payload, uint16_t& code) {
  PayloadReader r(payload);
  uint8_t header = 0;
  return ParsedIf(r.U8(header) && header == kErrHeader && r.Le16(code));
}

namespace {
constexpr size_t kSqlStateLength = 5;
constexpr char kSqlStateMarker = '#';

bool SqlStateChar(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }
}  // namespace

Parsed ParseErr(std::span<const uint8_t> payload, errPacket& out) {
  PayloadReader r(payload);
  uint8_t header = 0;
  if (!r.U8(header) || header != kErrHeader || !r.Le16(out.code)) return Parsed::kMalformed;
  // The state is looked for only where a whole one fits: a shorter payload is no 4.1 error.
  if (r.Remaining() < 1 + kSqlStateLength) return Parsed::kMalformed;
  if (r.Rest()[0] == kSqlStateMarker) {
    // The marker is left out: of "#42000" only "42000" is checked and stored.
    const std::span<const uint8_t> state = r.Rest().subspan(1, kSqlStateLength);
    for (uint8_t c : state) {
      if (!SqlStateChar(c)) return Parsed::kMalformed;
    }
    out.state.assign(AsText(state));
    (void)r.Skip(1 + kSqlStateLength);
  } else if (out.code != kErrHostBlocked) {
    return Parsed::kMalformed;
  }
  // With a state, this is what follows its six bytes; without one, everything after the code.
  out.message.assign(AsText(r.Rest()));
  // Checked whether or not a state was present.
  if (out.code == kErrHostBlocked && out.message.find("blocked") == std::string::npos) return Parsed::kMalformed;
  return Parsed::kDone;
}

}  // namespace qm::mysql
