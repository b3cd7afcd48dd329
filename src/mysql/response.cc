// Responses, packet by packet, for the request at the front of the queue: OK, ERR, local-infile requests, and
// result sets whose column definitions and rows are counted and skipped up to their terminator, following
// further results while the server announces them (multi-statements, CALL). Row data is never kept.
#include "log/log.h"
#include "mysql/conn_state.h"
#include "runtime/blind_spots.h"

namespace qm::mysql {

namespace {

void CountMalformed() { blindSpotCounters().malformedPackets.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

namespace {
void AddTo(Exchange& ex, uint16_t warnings, uint16_t status) {
  ex.queryWarnings += warnings;
  ex.queryFlags |= status & interestingFlags;
}
void AddTo(Exchange& ex, const eofPacket& f) { AddTo(ex, f.warnings, f.statusFlags); }
void AddTo(Exchange& ex, const okPacket& f, bool withRows) {
  AddTo(ex, f.warnings, f.statusFlags);
  if (withRows) ex.queryAffectedRows += f.rowsAffected;
}
bool Ok(Parsed p) { return p == Parsed::kDone; }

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

namespace {
uint8_t FirstByte(const FramedPacket& p) { return p.payload.empty() ? 0 : p.payload[0]; }
bool IsEof(const FramedPacket& p) { return p.length == kEofLength && FirstByte(p) == kEofHeader; }
}  // namespace

bool MySQLConnectionState::onResponsePacket(Exchange& ex, const FramedPacket& p) {
  // Within one response the sequence ids count up; a packet that does not follow on starts the next
  // response (the end of this one was lost, or came in a shape not foreseen).
  if (ex.started && ContinuesResponse(ex.expect) && p.seq != static_cast<uint8_t>(ex.lastSeq + 1)) {
    if (ex.expect != ServerExpect::kPrepareDefsEnd) {
      blindSpotCounters().resynchronisations.fetch_add(1, std::memory_order_relaxed);
      log::Debug("cxn", session_.connectionId, "response ended early, sequence", int(p.seq), "after", int(ex.lastSeq));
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
  const uint8_t first = FirstByte(p);
  // A MariaDB progress report (to a client that asked for them, e.g. during LOAD DATA or ALTER TABLE)
  // travels as an ERR packet with code 0xFFFF; the command's own answer still follows.
  if (uint16_t code = 0; first == kErrHeader && Ok(ParseErrCode(p.payload, code)) && code == kProgressReportCode) {
    return true;
  }
  switch (ex.expect) {
    case ServerExpect::kResult:
      return onResultPacket(ex, p);
    case ServerExpect::kColumnDefs:
      return onColumnDefPacket(ex, p);
    case ServerExpect::kColumnsEnd:
      return onColumnsEndPacket(ex, p);
    case ServerExpect::kRows:
      return onRowsPacket(ex, p);
    case ServerExpect::kInfileResult:
      return onInfileResultPacket(ex, p);
    case ServerExpect::kAuthResult:
      return onAuthResultPacket(ex, p);
    case ServerExpect::kPrepareOk:
      return onPrepareOkPacket(ex, p);
    case ServerExpect::kPrepareDefs:
      return onPrepareDefsPacket(ex);
    case ServerExpect::kPrepareDefsEnd:
      return onPrepareDefsEndPacket(ex, p, completeBefore);
    case ServerExpect::kFieldList:
      return onFieldListPacket(ex, p);
    case ServerExpect::kSingle:
      return onSinglePacket(ex, p);
  }
  return true;
}

bool MySQLConnectionState::onColumnDefPacket(Exchange& ex, const FramedPacket& p) {
  ex.responseTimestamp = p.end;  // a result set's time ends when its columns are known
  if (--ex.defsLeft == 0) ex.expect = ServerExpect::kColumnsEnd;
  return true;
}

bool MySQLConnectionState::onColumnsEndPacket(Exchange& ex, const FramedPacket& p) {
  Capabilities& caps = session_.caps;
  if (IsEof(p)) {
    eofPacket f;
    if (Ok(ParseEof(p.payload, f))) AddTo(ex, f);
    if (caps.deprecateEofKnown != Known::kNegotiated) {
      caps.deprecateEof = false;
      caps.deprecateEofKnown = Known::kInferred;
    }
    ex.rowsEndWithOk = false;
    ex.expect = ServerExpect::kRows;
    // A cursor was opened: the rows come with COM_STMT_FETCH.
    if (f.statusFlags & SERVER_STATUS_CURSOR_EXISTS) finishFront();
    return true;
  }
  // No EOF after the definitions: CLIENT_DEPRECATE_EOF, and this is a row or the closing OK.
  if (caps.deprecateEofKnown != Known::kNegotiated) {
    caps.deprecateEof = true;
    caps.deprecateEofKnown = Known::kInferred;
  }
  ex.rowsEndWithOk = true;
  ex.expect = ServerExpect::kRows;
  return onRowsPacket(ex, p);
}

bool MySQLConnectionState::onInfileResultPacket(Exchange& ex, const FramedPacket& p) {
  ex.responseTimestamp = p.end;
  okPacket f;
  if (FirstByte(p) == kOkHeader && Ok(ParseOk(p.payload, f))) {
    AddTo(ex, f, true);
  } else if (!Ok(ParseErrCode(p.payload, ex.queryError))) {
    CountMalformed();
  }
  finishFront();
  return true;
}

bool MySQLConnectionState::onAuthResultPacket(Exchange& ex, const FramedPacket& p) {
  const uint8_t first = FirstByte(p);
  if (first != kOkHeader && first != kErrHeader) {
    // An authentication switch or more authentication data: the client answers, the server goes on.
    clientExpect_ = ClientExpect::kAuthData;
    return true;
  }
  ex.responseTimestamp = p.start;  // the exchange's time runs to its last round
  if (ex.command == COM_CHANGE_USER) {
    handleChangeUserResponse(ex, p.payload);
  } else if (ex.command == COM_INIT_DB) {
    (void)handleInitDbResponse(ex, p.payload, ex.isLogin);
  }
  if (first == kOkHeader && ex.isLogin && session_.caps.known == Known::kNegotiated) {
    protocol = session_.caps.Has(CLIENT_COMPRESS) ? ProtocolCompressed : ProtocolPlain;
  }
  if (clientExpect_ == ClientExpect::kAuthData) clientExpect_ = ClientExpect::kCommand;
  finishFront();
  return true;
}

bool MySQLConnectionState::onPrepareOkPacket(Exchange& ex, const FramedPacket& p) {
  PrepareOk ok;
  const Parsed parsed = handlePrepareResponse(ex, p.payload, ok);
  sendEventOneShot(ex);
  if (FirstByte(p) != kOkHeader || parsed == Parsed::kMalformed) {
    finishFront();
    return true;
  }
  ex.defsLeft = ok.params ? ok.params : ok.columns;
  ex.laterDefs = ok.params ? ok.columns : 0;
  ex.expect = ServerExpect::kPrepareDefs;
  if (!ok.metadataFollows) ex.defsLeft = 0;
  if (ex.defsLeft == 0) finishFront();
  return true;
}

bool MySQLConnectionState::onPrepareDefsPacket(Exchange& ex) {
  if (--ex.defsLeft != 0) return true;
  const Capabilities& caps = session_.caps;
  if (caps.deprecateEof && caps.deprecateEofKnown == Known::kNegotiated && ex.laterDefs == 0) {
    finishFront();
  } else {
    ex.expect = ServerExpect::kPrepareDefsEnd;
  }
  return true;
}

bool MySQLConnectionState::onPrepareDefsEndPacket(Exchange& ex, const FramedPacket& p,
                                                  std::chrono::nanoseconds completeBefore) {
  if (IsEof(p)) {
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
  // No EOF after the definitions: this packet starts the next answer.
  ex.completeTimestamp = completeBefore;
  finishFront();
  return false;
}

bool MySQLConnectionState::onFieldListPacket(Exchange& ex, const FramedPacket& p) {
  const uint8_t first = FirstByte(p);
  if (first == kEofHeader || first == kErrHeader) {
    if (first == kErrHeader && !Ok(ParseErrCode(p.payload, ex.queryError))) CountMalformed();
    finishFront();
  }
  return true;
}

bool MySQLConnectionState::onSinglePacket(Exchange& ex, const FramedPacket& p) {
  const uint8_t first = FirstByte(p);
  if (first == kErrHeader) (void)ParseErrCode(p.payload, ex.queryError);
  if (ex.command == COM_RESET_CONNECTION && first == kOkHeader) clearConnState();
  finishFront();
  return true;
}

bool MySQLConnectionState::onResultPacket(Exchange& ex, const FramedPacket& p) {
  if (p.payload.empty()) {
    CountMalformed();
    finishFront();
    return true;
  }
  switch (p.payload[0]) {
    case kOkHeader: {
      okPacket f;
      if (!Ok(ParseOk(p.payload, f))) {
        log::Debug(">>> Error extracting ok packet");
        CountMalformed();
        finishFront();
        return true;
      }
      // The first result of "USE x; ..." is the one that changes the database.
      if (!ex.rq->changeDatabase.empty() && ex.rq->queryVerb == "use") {
        session_.database = ex.rq->changeDatabase;
        ex.rq->changeDatabase.clear();
      }
      AddTo(ex, f, true);
      if (f.statusFlags & SERVER_MORE_RESULTS_EXISTS) return true;
      finishFront();
      return true;
    }
    case kErrHeader:
      if (!Ok(ParseErrCode(p.payload, ex.queryError))) {
        log::Debug(">>> Error extracting error packet");
        CountMalformed();
      }
      finishFront();
      return true;
    case kLocalInfileHeader:
      // LOAD DATA LOCAL INFILE: the client sends the file, then the server its OK or ERR.
      ex.expect = ServerExpect::kInfileResult;
      clientExpect_ = ClientExpect::kLocalInfileData;
      return true;
    case kEofHeader:
      if (p.length < kEofLengthBelow) {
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
  const bool terminator =
      first == kEofHeader && (ex.rowsEndWithOk ? p.length < kMaxPacketLength : p.length < kEofLengthBelow);
  if (terminator) {
    okPacket f;
    eofPacket e;
    const bool isEof = p.length == kEofLength;
    const bool parsed = isEof ? Ok(ParseEof(p.payload, e)) : Ok(ParseOk(p.payload, f));
    if (isEof) f.statusFlags = e.statusFlags;
    if (parsed) {
      AddTo(ex, isEof ? e.warnings : f.warnings, f.statusFlags);
    } else {
      CountMalformed();
    }
    if (parsed && (f.statusFlags & SERVER_MORE_RESULTS_EXISTS)) {
      log::Debug("EOF - SERVER_MORE_RESULTS_EXISTS.");
      ex.expect = ServerExpect::kResult;
      return true;
    }
    log::Debug("Got complete response.");
    finishFront();
    return true;
  }
  if (first == kErrHeader) {
    uint16_t code = 0;
    if (Ok(ParseErrCode(p.payload, code))) {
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
