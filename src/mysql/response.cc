// Responses, packet by packet, for the request at the front of the queue: OK, ERR, local-infile requests, and
// result sets whose column definitions and rows are counted and skipped up to their terminator, following
// further results while the server announces them (multi-statements, CALL). Row data is never kept.
#include "log/log.h"
#include "mysql/conn_state.h"
#include "runtime/blind_spots.h"

namespace qm::mysql {

namespace {

// An EOF packet of the classic protocol: 0xFE, warnings, status; always 5 bytes.
constexpr uint64_t kEofLength = 5;

struct OkFields {
  uint64_t affectedRows = 0;
  uint16_t status = 0;
  uint16_t warnings = 0;
};

// An OK packet (header 0x00, or 0xFE when it ends a result set): affected rows, insert id, status, warnings.
bool ParseOk(std::span<const uint8_t> payload, OkFields& out) {
  PayloadReader r(payload);
  uint8_t header = 0;
  uint64_t insertId = 0;
  return r.U8(header) && r.LenEnc(out.affectedRows) && r.LenEnc(insertId) && r.Le16(out.status) && r.Le16(out.warnings);
}

bool ParseEof(std::span<const uint8_t> payload, OkFields& out) {
  PayloadReader r(payload);
  uint8_t header = 0;
  return r.U8(header) && r.Le16(out.warnings) && r.Le16(out.status);
}

bool ParseErrCode(std::span<const uint8_t> payload, uint16_t& code) {
  PayloadReader r(payload);
  uint8_t header = 0;
  return r.U8(header) && header == 0xFF && r.Le16(code);
}

constexpr uint16_t kProgressReportCode = 0xFFFF;

void CountMalformed() { blindSpotCounters().malformedPackets.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

void MySQLConnectionState::updateCountersAndFlags(uint16_t warnings, uint16_t flags, uint64_t rows) {
  queryWarnings += warnings;
  queryFlags |= flags & interestingFlags;
  queryAffectedRows += rows;
}

namespace {
void AddTo(Exchange& ex, const OkFields& f, bool withRows) {
  ex.queryWarnings += f.warnings;
  ex.queryFlags |= f.status & interestingFlags;
  if (withRows) ex.queryAffectedRows += f.affectedRows;
}

bool ContinuesResponse(ServerExpect e) {
  switch (e) {
    case ServerExpect::kColumnDefs:
    case ServerExpect::kColumnsEnd:
    case ServerExpect::kRows:
    case ServerExpect::kPrepareDefs:
    case ServerExpect::kPrepareDefsEnd:
    case ServerExpect::kFieldList:
      return true;
    default:
      return false;
  }
}
}  // namespace

bool MySQLConnectionState::onResponsePacket(Exchange& ex, const FramedPacket& p) {
  // Within one response the sequence ids count up; a packet that does not follow on starts the next
  // response (the end of this one was lost, or came in a shape not foreseen).
  if (ex.started && ContinuesResponse(ex.expect) && p.seq != static_cast<uint8_t>(ex.lastSeq + 1)) {
    if (ex.expect != ServerExpect::kPrepareDefsEnd) {
      blindSpotCounters().resynchronisations.fetch_add(1, std::memory_order_relaxed);
      log::Debug("cxn", connectionId, "response ended early, sequence", int(p.seq), "after", int(ex.lastSeq));
    }
    finishFront();
    return false;
  }
  if (!ex.started) {
    ex.started = true;
    ex.responseTimestamp = p.start;
  }
  // The answer reaches at least to the end of this packet (one that turns out to start the next answer
  // gives the time back).
  const std::chrono::nanoseconds completeBefore = ex.completeTimestamp;
  ex.completeTimestamp = p.end;
  ex.lastSeq = p.lastSeq;
  const uint8_t first = p.payload.empty() ? 0 : p.payload[0];
  // A MariaDB progress report (to a client that asked for them, e.g. during LOAD DATA or ALTER TABLE)
  // travels as an ERR packet with code 0xFFFF; the command's own answer still follows.
  if (uint16_t code = 0; first == 0xFF && ParseErrCode(p.payload, code) && code == kProgressReportCode) return true;
  switch (ex.expect) {
    case ServerExpect::kResult:
      return onResultPacket(ex, p);
    case ServerExpect::kColumnDefs:
      ex.responseTimestamp = p.end;  // a result set's time ends when its columns are known
      if (--ex.defsLeft == 0) ex.expect = ServerExpect::kColumnsEnd;
      return true;
    case ServerExpect::kColumnsEnd:
      if (p.length == kEofLength && first == 0xFE) {
        OkFields f;
        if (ParseEof(p.payload, f)) AddTo(ex, f, false);
        if (caps_.deprecateEofKnown != Known::kNegotiated) {
          caps_.deprecateEof = false;
          caps_.deprecateEofKnown = Known::kInferred;
        }
        ex.rowsEndWithOk = false;
        ex.expect = ServerExpect::kRows;
        // A cursor was opened: the rows come with COM_STMT_FETCH.
        if (f.status & SERVER_STATUS_CURSOR_EXISTS) finishFront();
        return true;
      }
      // No EOF after the definitions: CLIENT_DEPRECATE_EOF, and this is a row or the closing OK.
      if (caps_.deprecateEofKnown != Known::kNegotiated) {
        caps_.deprecateEof = true;
        caps_.deprecateEofKnown = Known::kInferred;
      }
      ex.rowsEndWithOk = true;
      ex.expect = ServerExpect::kRows;
      return onRowsPacket(ex, p);
    case ServerExpect::kRows:
      return onRowsPacket(ex, p);
    case ServerExpect::kInfileResult: {
      ex.responseTimestamp = p.end;
      OkFields f;
      if (first == 0x00 && ParseOk(p.payload, f)) {
        AddTo(ex, f, true);
      } else if (!ParseErrCode(p.payload, ex.queryError)) {
        CountMalformed();
      }
      finishFront();
      return true;
    }
    case ServerExpect::kAuthResult: {
      if (first != 0x00 && first != 0xFF) {
        // An authentication switch or more authentication data: the client answers, the server goes on.
        clientExpect_ = ClientExpect::kAuthData;
        return true;
      }
      const bool login = ex.isLogin;
      ex.responseTimestamp = p.start;  // the exchange's time runs to its last round
      swapExchange(ex);
      if (command == COM_CHANGE_USER) {
        handleChangeUserResponse(packetReader(p));
      } else if (command == COM_INIT_DB) {
        (void)handleInitDbResponse(packetReader(p), login);
      }
      swapExchange(ex);
      if (first == 0x00 && login && caps_.known == Known::kNegotiated) {
        protocol = caps_.Has(CLIENT_COMPRESS) ? ProtocolCompressed : ProtocolPlain;
      }
      if (clientExpect_ == ClientExpect::kAuthData) clientExpect_ = ClientExpect::kCommand;
      finishFront();
      return true;
    }
    case ServerExpect::kPrepareOk: {
      swapExchange(ex);
      Error err = handlePrepareResponse(packetReader(p));
      if (!err.Ok()) log::Debug("COM_STMT_PREPARE rsp", err.Message());
      sendEventOneShot();
      swapExchange(ex);
      PayloadReader r(p.payload);
      uint8_t status = 0;
      uint32_t id = 0;
      uint16_t columns = 0, params = 0;
      if (first != 0x00 || !r.U8(status) || !r.Le32(id) || !r.Le16(columns) || !r.Le16(params)) {
        finishFront();
        return true;
      }
      ex.defsLeft = params ? params : columns;
      ex.laterDefs = params ? columns : 0;
      ex.expect = ServerExpect::kPrepareDefs;
      // Optional result-set metadata: a 13th byte of 0 says that no definitions follow.
      uint8_t filler = 0, metadataFollows = 1;
      uint16_t warnings = 0;
      if (r.U8(filler) && r.Le16(warnings) && r.U8(metadataFollows) && metadataFollows == 0) ex.defsLeft = 0;
      if (ex.defsLeft == 0) finishFront();
      return true;
    }
    case ServerExpect::kPrepareDefs:
      if (--ex.defsLeft == 0) {
        if (caps_.deprecateEof && caps_.deprecateEofKnown == Known::kNegotiated && ex.laterDefs == 0) {
          finishFront();
        } else {
          ex.expect = ServerExpect::kPrepareDefsEnd;
        }
      }
      return true;
    case ServerExpect::kPrepareDefsEnd:
      if (p.length == kEofLength && first == 0xFE) {
        if (ex.laterDefs == 0) {
          finishFront();
        } else {
          ex.defsLeft = ex.laterDefs;
          ex.laterDefs = 0;
          ex.expect = ServerExpect::kPrepareDefs;
        }
        return true;
      }
      if (ex.laterDefs != 0) {
        // No EOF between the groups: this is the first column definition.
        ex.defsLeft = ex.laterDefs - 1;
        ex.laterDefs = 0;
        ex.expect = ex.defsLeft ? ServerExpect::kPrepareDefs : ServerExpect::kPrepareDefsEnd;
        return true;
      }
      ex.completeTimestamp = completeBefore;
      finishFront();
      return false;
    case ServerExpect::kFieldList:
      if (first == 0xFE || first == 0xFF) {
        if (first == 0xFF && !ParseErrCode(p.payload, ex.queryError)) CountMalformed();
        finishFront();
      }
      return true;
    case ServerExpect::kSingle:
      if (first == 0xFF) (void)ParseErrCode(p.payload, ex.queryError);
      if (ex.command == COM_RESET_CONNECTION && first == 0x00) clearConnState();
      finishFront();
      return true;
  }
  return true;
}

bool MySQLConnectionState::onResultPacket(Exchange& ex, const FramedPacket& p) {
  if (p.payload.empty()) {
    CountMalformed();
    finishFront();
    return true;
  }
  switch (p.payload[0]) {
    case 0x00: {
      OkFields f;
      if (!ParseOk(p.payload, f)) {
        log::Debug(">>> Error extracting ok packet");
        CountMalformed();
        finishFront();
        return true;
      }
      // The first result of "USE x; ..." is the one that changes the database.
      if (!ex.rq->changeDatabase.empty() && ex.rq->queryVerb == "use") {
        database = ex.rq->changeDatabase;
        ex.rq->changeDatabase.clear();
      }
      AddTo(ex, f, true);
      if (f.status & SERVER_MORE_RESULTS_EXISTS) return true;
      finishFront();
      return true;
    }
    case 0xFF:
      if (!ParseErrCode(p.payload, ex.queryError)) {
        log::Debug(">>> Error extracting error packet");
        CountMalformed();
      }
      finishFront();
      return true;
    case 0xFB:
      // LOAD DATA LOCAL INFILE: the client sends the file, then the server its OK or ERR.
      ex.expect = ServerExpect::kInfileResult;
      clientExpect_ = ClientExpect::kLocalInfileData;
      return true;
    case 0xFE:
      if (p.length < 9) {
        finishFront();
        return true;
      }
      break;
    default:
      break;
  }
  PayloadReader r(p.payload);
  uint64_t columns = 0;
  if (!r.LenEnc(columns) || columns == 0) {
    log::Debug("unexpected format, stop parsing this response");
    CountMalformed();
    finishFront();
    return true;
  }
  // MariaDB with metadata caching adds a "metadata follows" byte; 0 means no definitions are sent.
  uint8_t metadataFollows = 1;
  if (!r.AtEnd() && r.U8(metadataFollows) && metadataFollows == 0) columns = 0;
  ex.defsLeft = columns;
  ex.expect = columns ? ServerExpect::kColumnDefs : ServerExpect::kColumnsEnd;
  ex.responseTimestamp = p.end;
  return true;
}

bool MySQLConnectionState::onRowsPacket(Exchange& ex, const FramedPacket& p) {
  const uint8_t first = p.payload.empty() ? 0 : p.payload[0];
  // A row may begin with 0xFE (a value of 16 MB or more); then the packet is at least that long.
  const bool terminator = first == 0xFE && (ex.rowsEndWithOk ? p.length < kMaxPacketLength : p.length < 9);
  if (terminator) {
    OkFields f;
    const bool parsed = p.length == kEofLength ? ParseEof(p.payload, f) : ParseOk(p.payload, f);
    if (parsed) {
      AddTo(ex, f, false);
    } else {
      CountMalformed();
    }
    if (parsed && (f.status & SERVER_MORE_RESULTS_EXISTS)) {
      log::Debug("EOF - SERVER_MORE_RESULTS_EXISTS.");
      ex.expect = ServerExpect::kResult;
      return true;
    }
    log::Debug("Got complete response.");
    finishFront();
    return true;
  }
  if (first == 0xFF) {
    uint16_t code = 0;
    if (ParseErrCode(p.payload, code)) {
      ex.queryError = code;
      log::Debug("ERR packet while receiving rows", code);
    } else {
      CountMalformed();
    }
    finishFront();
    return true;
  }
  ex.queryRowsSent++;
  return true;
}

}  // namespace qm::mysql
