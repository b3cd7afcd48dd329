// Query responses: OK, ERR, or result sets whose columns and rows are counted and skipped up to the final
// EOF, following further result sets. Resumable: the decode step and position are kept between calls.
#include "log/log.h"
#include "mysql/conn_state.h"

namespace qm::mysql {

void MySQLConnectionState::updateCountersAndFlags(uint16_t warnings, uint16_t flags, uint64_t rows) {
  queryWarnings += warnings;
  queryFlags |= flags & interestingFlags;
  queryAffectedRows += rows;
}

bool MySQLConnectionState::handleOkResponse(TcpReader& r) {
  Result<okPacket> ok = ExtractOkPacket(r);
  if (!ok.Ok()) {
    log::Debug(">>> Error extracting ok packet", ok.Err());
    return false;
  }
  if (!changeDatabase.empty() && queryVerb == "use") {
    database = changeDatabase;
    changeDatabase.clear();
  }
  updateCountersAndFlags(ok->warnings, ok->statusFlags, ok->rowsAffected);
  state = StateResponseComplete;
  return true;
}

bool MySQLConnectionState::handleErrResponse(TcpReader& r) {
  Result<errPacket> err = ExtractErrPacket(r);
  if (!err.Ok()) {
    log::Debug(">>> Error extracting error packet", err.Err());
    return false;
  }
  queryError = err->code;
  state = StateResponseComplete;
  return true;
}

void MySQLConnectionState::handleQueryResponse(TcpReader& r) {
  r.Load(decodeOffset);
  auto finish = [&] { state = StateResponseComplete; };
  // Every step either consumes bytes, waits for more, or finishes, so the loop ends. It is not capped at a
  // number of steps: a response captured in one packet is offered once, and a cap would leave the later
  // result sets of a CALL unread (their warnings and flags lost).
  for (;;) {
    switch (decodeState) {
      case DecodeStart: {
        Result<MySQLPacketType> t = PeekPktType(r);
        if (!t.Ok()) return;
        switch (*t) {
          case PacketTypeOK:
            (void)handleOkResponse(r);
            decodeState = DecodeDone;
            break;
          case PacketTypeERR:
            (void)handleErrResponse(r);
            decodeState = DecodeDone;
            break;
          case PacketTypeOther:
            decodeState = DecodeColumns;
            break;
          default:
            finish();
            return;
        }
        break;
      }
      case DecodeColumns: {
        const tcp::Offset start = r.Save();
        Result<uint32_t> countLen = ExtractPacketHdr(r);
        if (!countLen.Ok()) return;
        const uint32_t before = r.RemainingBytes();
        Result<uint64_t> columns = ExtractLengthEncodedInteger(r);
        if (!columns.Ok()) {
          r.Load(start);
          return;
        }
        // The column-count packet may carry more than the count (MariaDB adds a metadata flag byte when the
        // client caches metadata): skip the rest of it so that the column definitions are read in step.
        const uint32_t used = before - r.RemainingBytes();
        if (countLen.Value() > used && r.Skip(countLen.Value() - used)) {
          r.Load(start);
          return;
        }
        if (SkipPackets(r, *columns)) {
          log::Debug("incomplete packet, skipping");
          r.Load(start);
          return;
        }
        Result<MySQLPacketType> t = PeekPktType(r);
        if (!t.Ok()) {
          r.Load(start);
          return;
        }
        if (*t != PacketTypeEOF) {
          log::Debug("unexpected format, stop parsing this response");
          finish();
          return;
        }
        Result<eofPacket> eof = ExtractEofPacket(r);
        if (!eof.Ok()) {
          r.Load(start);
          return;
        }
        updateCountersAndFlags(eof->warnings, eof->statusFlags, 0);
        decodeState = DecodeRows;
        decodeOffset = r.Save();
        break;
      }
      case DecodeRows: {
        uint64_t rows = 0;
        Result<MySQLPacketType> t = PeekPktType(r);
        while (t.Ok() && *t != PacketTypeEOF && *t != PacketTypeERR) {
          const tcp::Offset before = r.Save();
          if (SkipPacket(r) == 0 && r.Save() == before) break;  // not captured whole yet
          decodeOffset = r.Save();
          rows++;
          t = PeekPktType(r);
        }
        log::Debug("seen", rows, "rows");
        if (!t.Ok()) {
          log::Debug("skipping", rows, t.Err());
          return;
        }
        if (*t == PacketTypeEOF) {
          Result<eofPacket> eof = ExtractEofPacket(r);
          if (!eof.Ok()) {
            finish();
            return;
          }
          updateCountersAndFlags(eof->warnings, eof->statusFlags, 0);
          if (eof->statusFlags & SERVER_MORE_RESULTS_EXISTS) {
            log::Debug("EOF - SERVER_MORE_RESULTS_EXISTS.");
            decodeState = DecodeColumns;
            decodeOffset = r.Save();
            break;
          }
          log::Debug("Got complete response.");
          decodeState = DecodeDone;
          finish();
          return;
        }
        if (*t == PacketTypeERR) {
          Result<errPacket> e = ExtractErrPacket(r);
          if (e.Ok()) {
            queryError = e->code;
            log::Debug("ERR packet while receiving rows", e->code);
          } else {
            log::Debug(">>> Error extracting error packet", e.Err());
          }
          finish();
          return;
        }
        // A row packet not yet captured whole: wait for more bytes. The response completes at its final
        // EOF, or when the cycle ends (the event then carries what was counted).
        log::Debug("Unexpected bytes while parsing response", int(*t));
        return;
      }
      default:
        finish();
        return;
    }
  }
}

}  // namespace qm::mysql
