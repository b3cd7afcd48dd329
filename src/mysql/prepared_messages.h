// The messages of prepared statements: the answer to COM_STMT_PREPARE and the fixed parts of the requests
// that name a statement (execute, bulk execute, long data, close, reset). Each parser reads one framed
// payload; where a request's variable part follows, the parser says where it starts.
#pragma once

#include <cstdint>
#include <span>

#include "mysql/payload.h"

namespace qm::mysql {

// COM_STMT_PREPARE's OK: 12 bytes, or 13 when the client asked for optional result-set metadata.
struct PrepareOk {
  uint32_t stmtId = 0;
  uint16_t params = 0;
  uint16_t columns = 0;
  uint16_t warnings = 0;
  bool metadataFollows = true;  // false: the 13th byte says no definitions are sent
};
Parsed ParsePrepareOk(std::span<const uint8_t> payload, PrepareOk& out);

// COM_STMT_EXECUTE up to its parameter block.
struct ExecuteRequest {
  uint32_t stmtId = 0;
  uint8_t flags = 0;  // the cursor type, and whether a parameter count is sent
  uint32_t iterations = 0;
};
// The parameter block starts here.
inline constexpr size_t kExecuteFixedBytes = 10;
// Execute flags: with query attributes, the parameter count is sent even for a statement without parameters.
inline constexpr uint8_t kParameterCountAvailable = 0x08;
// Malformed, too, when the cursor type is none the server knows or the iteration count is not 1.
Parsed ParseExecute(std::span<const uint8_t> payload, ExecuteRequest& out);

// COM_STMT_BULK_EXECUTE up to its rows (MariaDB).
struct BulkExecuteRequest {
  uint32_t stmtId = 0;
  uint16_t flags = 0;
};
inline constexpr size_t kBulkFixedBytes = 7;
Parsed ParseBulkExecute(std::span<const uint8_t> payload, BulkExecuteRequest& out);

// COM_STMT_SEND_LONG_DATA up to its data.
struct LongDataRequest {
  uint32_t stmtId = 0;
  uint16_t param = 0;
};
inline constexpr size_t kLongDataFixedBytes = 7;
Parsed ParseLongData(std::span<const uint8_t> payload, LongDataRequest& out);

// The statement id of COM_STMT_CLOSE or COM_STMT_RESET (what follows it is not read).
Parsed ParseStatementId(std::span<const uint8_t> payload, uint32_t& stmtId);

}  // namespace qm::mysql
