// Prepared statements. The statement table (prepare responses, parameter types, rebuilt texts) is not
// decoded yet: an execute becomes an event of the unknown-statement family, a close produces no event,
// and a prepare completes at its response.
#include "log/log.h"
#include "mysql/conn_state.h"

namespace qm::mysql {

Error MySQLConnectionState::handleExecute(TcpReader& r) {
  Result<Packet> p = ExtractPacketDetailed(r, true, 0);
  if (!p.Ok()) return p.Err();
  if (p->size() < 10) return unexpectedValueError();
  queryAction = "execute";
  queryVerb = "unknown";
  queryDigest = "unknown prepared statement";
  queryID = UNKNOWN_PREPSTMT_QUERYID();
  if (protocol == ProtocolUnknown) protocol = ProtocolPlain;
  if (database.empty()) database = "unknown_database";
  if (user.empty()) user = "unknown_user";
  return {};
}

bool MySQLConnectionState::handleClose(TcpReader& r) {
  if (!PeekStmtId(r).Ok()) return false;
  (void)SkipPacket(r);
  if (protocol == ProtocolUnknown) protocol = ProtocolPlain;
  resetConnection();
  return true;
}

Error MySQLConnectionState::handlePrepareResponse(TcpReader& r) {
  Result<MySQLPacketType> t = PeekPktType(r);
  if (!t.Ok()) return t.Err();
  if (*t == PacketTypeERR) {
    Result<errPacket> e = ExtractErrPacket(r);
    if (!e.Ok()) return corruptPayload();
    queryError = e->code;
    return {};
  }
  Result<PrepareOk> ok = ExtractPrepareOKPacket(r);
  if (!ok.Ok()) return ok.Err();
  queryWarnings += ok->warnings;
  return {};
}

}  // namespace qm::mysql
