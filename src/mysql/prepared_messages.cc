#include "mysql/prepared_messages.h"

#include "mysql/replies.h"

namespace qm::mysql {

namespace {
constexpr size_t kPrepareOkLength = 12;
constexpr size_t kPrepareOkWithMetadataFlag = 13;
// Cursor types of an execution: none, read-only, for update, scrollable.
constexpr bool KnownCursor(uint8_t c) { return c == 0 || c == 1 || c == 2 || c == 4; }
}  // namespace

Parsed ParsePrepareOk(std::span<const uint8_t> payload, PrepareOk& out) {
  if (payload.size() != kPrepareOkLength && payload.size() != kPrepareOkWithMetadataFlag) return Parsed::kMalformed;
  PayloadReader r(payload);
  uint8_t status = 0, filler = 0;
  if (!r.U8(status) || status != kOkHeader || !r.Le32(out.stmtId) || !r.Le16(out.columns) || !r.Le16(out.params) ||
      !r.U8(filler) || filler != 0 || !r.Le16(out.warnings)) {
    return Parsed::kMalformed;
  }
  uint8_t metadataFollows = 1;
  out.metadataFollows = !r.U8(metadataFollows) || metadataFollows != 0;
  return Parsed::kDone;
}

Parsed ParseExecute(std::span<const uint8_t> payload, ExecuteRequest& out) {
  PayloadReader r(payload);
  return ParsedIf(r.Skip(1) && r.Le32(out.stmtId) && r.U8(out.flags) && r.Le32(out.iterations) &&
                  KnownCursor(out.flags & ~kParameterCountAvailable) && out.iterations == 1);
}

Parsed ParseBulkExecute(std::span<const uint8_t> payload, BulkExecuteRequest& out) {
  PayloadReader r(payload);
  return ParsedIf(r.Skip(1) && r.Le32(out.stmtId) && r.Le16(out.flags));
}

Parsed ParseLongData(std::span<const uint8_t> payload, LongDataRequest& out) {
  PayloadReader r(payload);
  return ParsedIf(r.Skip(1) && r.Le32(out.stmtId) && r.Le16(out.param));
}

Parsed ParseStatementId(std::span<const uint8_t> payload, uint32_t& stmtId) {
  PayloadReader r(payload);
  return ParsedIf(r.Skip(1) && r.Le32(stmtId));
}

}  // namespace qm::mysql
