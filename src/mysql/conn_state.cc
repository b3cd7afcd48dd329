#include "mysql/conn_state.h"

#include <array>

#include "log/log.h"

namespace qm::mysql {

namespace {

const std::array<std::string, 33>& Names() {
  static const std::array<std::string, 33> n = [] {
    const char* base[] = {"com_sleep",
                          "com_quit",
                          "com_init_db",
                          "com_query",
                          "com_field_list",
                          "com_create_db",
                          "com_drop_db",
                          "com_refresh",
                          "com_shutdown",
                          "com_statistics",
                          "com_process_info",
                          "com_connect",
                          "com_process_kill",
                          "com_debug",
                          "com_ping",
                          "com_time",
                          "com_delayed_insert",
                          "com_change_user",
                          "com_binlog_dump",
                          "com_table_dump",
                          "com_connect_out",
                          "com_register_slave",
                          "com_stmt_prepare",
                          "com_stmt_execute",
                          "com_stmt_send_long_data",
                          "com_stmt_close",
                          "com_stmt_reset",
                          "com_set_option",
                          "com_stmt_fetch",
                          "com_daemon",
                          "com_binlog_dump_gtid",
                          "com_reset_connection"};
    std::array<std::string, 33> out;
    for (int i = 0; i < 32; i++) out[i] = std::string("protocol ") + base[i];
    out[32] = "invalid";
    return out;
  }();
  return n;
}

}  // namespace

const std::string& CommandName(MySQLProtocolCommand c) { return Names()[c < 32 ? c : 32]; }

uint64_t CommandQueryID(MySQLProtocolCommand c) {
  static const std::array<uint64_t, 33> ids = [] {
    std::array<uint64_t, 33> out{};
    for (int i = 0; i < 33; i++) out[i] = digest::IDFromString(Names()[i]);
    return out;
  }();
  return ids[c < 32 ? c : 32];
}

bool isAdminCommand(MySQLProtocolCommand c, TcpReader& r) {
  auto size = [&]() -> uint32_t { return SkipPacket(r); };
  switch (c) {
    case COM_FIELD_LIST: {
      auto p = ExtractPacket(r);
      if (!p || p->size() < 3 || (*p)[1] == 0x00) return false;
      return std::find(p->begin() + 2, p->end(), 0x00) != p->end();
    }
    case COM_REFRESH:
      return size() == 2;
    case COM_SHUTDOWN: {
      auto p = ExtractPacket(r);
      if (!p) return false;
      return p->size() == 1 || (p->size() == 2 && ((*p)[1] == 0x00 || (*p)[1] == 0x10));
    }
    case COM_STATISTICS:
    case COM_PROCESS_INFO:
    case COM_DEBUG:
    case COM_PING:
    case COM_DAEMON:
    case COM_RESET_CONNECTION:
      return size() == 1;
    case COM_PROCESS_KILL:
    case COM_STMT_RESET:
      return size() == 5;
    case COM_BINLOG_DUMP: {
      auto p = ExtractPacket(r);
      return p && p->size() > 11 && (*p)[5] <= 1 && (*p)[6] == 0x00;
    }
    case COM_REGISTER_SLAVE:
      return size() >= 21;
    case COM_SET_OPTION:
      return size() == 3;
    case COM_STMT_FETCH:
      return size() == 9;
    case COM_BINLOG_DUMP_GTID:
      return size() >= 20;
    default:
      return false;
  }
}

MySQLConnectionState::MySQLConnectionState(std::shared_ptr<QueryEventQueue> events) : Events(std::move(events)) {
  OnClear();
}

tcp::TcpConnectionHandlerFactory MySQLHandlerFactory(std::shared_ptr<QueryEventQueue> events) {
  return [events] { return std::make_unique<MySQLConnectionState>(events); };
}

void MySQLConnectionState::resetSavedPointers() {
  decodeState = DecodeStart;
  decodeOffset = {};
}

void MySQLConnectionState::softResetConnection() {
  command = CommandNone;
  queryID = 0;
  blacklist = false;
  eventSent = false;
  queryText.clear();
  queryUncookedText = nullptr;
  queryDigest.clear();
  queryError = 0;
  queryWarnings = 0;
  queryAffectedRows = 0;
  queryFlags = 0;
  preparingText.clear();
  resetSavedPointers();
}

void MySQLConnectionState::resetConnection() {
  sendEventOneShot();
  requestTimestamp = responseTimestamp = std::chrono::nanoseconds(0);
  state = StateIdle;
  softResetConnection();
}

void MySQLConnectionState::clearConnState() {
  changeUser.clear();
  changeDatabase.clear();
  preparedStmts.reset();
  preparedStmtsUsage.clear();
  pendingPrepare.reset();
  lastPreparedId = 0;
  skipCycles = 0;
  auth = AuthExchange::kNone;
  digestFlags = settings().BaseDigestFlags;
  const AnsiQuotesPolicyType policy = settings().AnsiQuotesPolicy.load();
  if (policy == AnsiQuotesAutoTrue || policy == AnsiQuotesTrue) digestFlags |= digest::kAnsiQuotes;
}

void MySQLConnectionState::clearConnection() {
  resetConnection();
  clearConnState();
  user.clear();
  database.clear();
  handshakeState = HandshakeAwaitGreeting;
  connectionId = 0;
  connectionTs = 0;
}

void MySQLConnectionState::handleCommandRequest(MySQLProtocolCommand c) {
  queryDigest = CommandName(c);
  queryID = CommandQueryID(c);
  queryAction = "query";
  queryVerb = "protocol";
}

void MySQLConnectionState::Dump(const std::string& prefix) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  log::Printf(
      "{} connectionId={} queryID={:016x} action={} rtime={}us request={} response={} now={} handshake={} "
      "command={}",
      prefix, connectionId, queryID, queryAction, (responseTimestamp - requestTimestamp).count() / 1000,
      requestTimestamp.count(), responseTimestamp.count(),
      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(), handshakeState, command);
}

void MySQLConnectionState::OnClear() { clearConnection(); }

void MySQLConnectionState::OnReset() {
  // An authentication exchange spans several request/response cycles; its event comes at its end.
  if (skipCycles == 0 && auth == AuthExchange::kNone) resetConnection();
}

bool MySQLConnectionState::OnRequest(std::chrono::nanoseconds t, TcpReader& in) {
  if (skipCycles != 0) {
    log::Debug("OnRequest skipped skipCycles");
    return true;
  }
  if (auth != AuthExchange::kNone) {
    switch (handleAuthRequest(in)) {
      case AuthRound::kNeedMore:
        return false;
      case AuthRound::kUsed:
        return true;
      case AuthRound::kOver:
        break;  // decoded as a command below
    }
  }
  if (state == StateResponseStarted || state == StateResponseComplete) throw ProtocolFault("OnRequest without OnReset");
  if (state == StateRequestComplete) return true;
  if (origin.empty()) {
    origin = in.GetOrigin();
    log::Debug("Request Origin:", origin);
  }
  if (handshakeState <= HandshakeAwaitResponse && state == StateIdle && !HasPacket(in)) {
    log::Debug("No packet, ignoring");
    return false;
  }
  TcpReader* r = &in;
  std::unique_ptr<DerivedReader> derived;
  if (protocol == ProtocolCompressed ||
      (protocol != ProtocolPlain && handshakeState == HandshakeDone && CompressionSupport.load())) {
    ZResult z = ExtractCompressedPacket(in);
    if (z.reader) {
      protocol = ProtocolCompressed;
      derived = std::move(z.reader);
      r = derived->reader.get();
    } else if (protocol == ProtocolCompressed) {
      return false;
    } else if (z.status == ZReaderNotCompressed) {
      protocol = ProtocolPlain;
    } else if (z.status == ZReaderPartial) {
      protocol = ProtocolCompressed;
      return false;
    }
  }
  if (handshakeState <= HandshakeAwaitResponse && state == StateIdle) {
    if (handleSpeculativeInitDb(*r)) {
      handshakeState = HandshakeDone;
      command = COM_INIT_DB;
      requestTimestamp = t;
      state = StateRequestComplete;
      resetSavedPointers();
      return true;
    }
    if (handshakeState == HandshakeAwaitResponse) handshakeState = HandshakeDone;
  }
  if (command == CommandNone) {
    if (!changeUser.empty() && r->RemainingBytes() == 24) {
      command = COM_CHANGE_USER;
      log::Debug("Assuming it's COM_CHANGE_USER's 2nd request");
    } else {
      changeUser.clear();
      Result<uint8_t> c = PeekPktCommand(*r);
      if (!c.Ok()) return false;
      command = *c;
    }
    state = StateRequestStarted;
    requestTimestamp = t;
  }
  switch (command) {
    case COM_QUERY:
    case COM_STMT_PREPARE:
      queryAction = command == COM_QUERY ? "query" : "prepare";
      if (!handleQuery(*r)) {
        resetConnection();
        return true;
      }
      if (command == COM_STMT_PREPARE && state == StateRequestComplete) notePrepareRequest();
      if (state == StateRequestComplete && settings().debugQueries.contains(queryID)) {
        log::Printf("Debug OnRequest {:016x} t={} now={} action={} command={}", queryID, t.count(),
                    std::chrono::system_clock::now().time_since_epoch().count(), queryAction, CommandName(command));
      }
      break;
    case COM_CHANGE_USER:
      if (handleChangeUser(*r)) {
        handleCommandRequest(command);
      } else {
        changeUser.clear();
        changeDatabase.clear();
        command = CommandNone;
      }
      state = StateRequestComplete;
      break;
    case COM_INIT_DB:
      if (!handleRealInitDb(*r)) {
        changeUser.clear();
        changeDatabase.clear();
        command = CommandNone;
      }
      state = StateRequestComplete;
      break;
    case COM_STMT_EXECUTE:
    case COM_STMT_BULK_EXECUTE: {
      Error err = command == COM_STMT_EXECUTE ? handleExecute(*r) : handleBulkExecute(*r);
      if (err.Ok()) {
        state = StateRequestComplete;
      } else if (!err.IsEof()) {
        log::Debug("COM_STMT_EXECUTE req", err.Message());
        softResetConnection();
        state = StateRequestComplete;
        return true;
      }
      break;
    }
    case COM_STMT_CLOSE:
      return handleClose(*r);
    case COM_QUIT:
      if (SkipPacket(*r) == 1) {
        handleCommandRequest(command);
        responseTimestamp = requestTimestamp + std::chrono::microseconds(1);
        sendEventOneShot();
      } else {
        command = CommandNone;
      }
      state = StateRequestComplete;
      break;
    case COM_STMT_SEND_LONG_DATA:
      if (HasPacket(*r) && SkipPacket(*r) >= 7) {
        handleCommandRequest(command);
        responseTimestamp = requestTimestamp + std::chrono::microseconds(1);
        resetConnection();
        return true;
      }
      command = CommandNone;
      state = StateRequestComplete;
      break;
    default:
      if (isAdminCommand(command, *r)) {
        handleCommandRequest(command);
      } else {
        command = CommandNone;
      }
      state = StateRequestComplete;
      break;
  }
  if (state == StateRequestComplete) {
    resetSavedPointers();
    return true;
  }
  return false;
}

bool MySQLConnectionState::OnResponse(std::chrono::nanoseconds t, TcpReader& in) {
  if (state == StateResponseComplete || (command == CommandNone && state != StateIdle) || skipCycles != 0) {
    handshakeState = HandshakeDone;
    if (skipCycles == 0) {
      log::Debug("OnResponse skipped state/command");
      return true;
    }
    if (--skipCycles != 0) {
      log::Debug("OnResponse skipped skipCycles");
      return true;
    }
  }
  if (settings().debugQueries.contains(queryID)) {
    log::Printf("Debug OnResponse {:016x} t={} now={} action={} command={}", queryID, t.count(),
                std::chrono::system_clock::now().time_since_epoch().count(), queryAction, CommandName(command));
  }
  if (state == StateIdle && handshakeState == HandshakeAwaitGreeting) {
    WelcomeResult w = ExtractWelcomePacket(in);
    connectionId = w.connectionId;
    switch (w.type) {
      case HandshakeTypeNone:
        log::Debug("First connection packet wasn't a welcome, discarding");
        return true;
      case HandshakeTypeV9:
      case HandshakeTypeV10:
        if (t.count() > 0) connectionTs = static_cast<uint32_t>(t.count() / 1000000000);
        handshakeState = w.type == HandshakeTypeV9 ? HandshakeDone : HandshakeAwaitResponse;
        log::Debug("Received a version", int(w.type), "welcome packet with connection_id", connectionId);
        return true;
      case HandshakeTypeBlocked:
        if (t.count() > 0) connectionTs = static_cast<uint32_t>(t.count() / 1000000000);
        handleWelcomeHostBlocked(t, in.GetDestination());
        clearConnection();
        log::Debug("Connection blocked");
        return true;
      default:
        log::Warn("unknown handshake level");
        return true;
    }
  }
  handshakeState = HandshakeDone;
  if (state != StateResponseComplete) {
    if (state == StateResponseStarted) {
      if (decodeState == DecodeColumns && decodeOffset.AtStart()) responseTimestamp = t;
    } else {
      state = StateResponseStarted;
      responseTimestamp = t;
    }
    TcpReader* r = &in;
    std::unique_ptr<DerivedReader> derived;
    if (protocol == ProtocolCompressed) {
      ZResult z = ExtractCompressedPacket(in);
      if (!z.reader) return false;
      derived = std::move(z.reader);
      r = derived->reader.get();
    }
    switch (command) {
      case COM_QUERY:
      case COM_STMT_EXECUTE:
      case COM_STMT_BULK_EXECUTE:
        handleQueryResponse(*r);
        break;
      case COM_INIT_DB:
      case COM_CHANGE_USER: {
        // The answer may take several rounds of authentication: the event's time is that of the last.
        responseTimestamp = t;
        const AuthRound round = command == COM_INIT_DB ? handleInitDbResponse(*r) : handleChangeUserResponse(*r);
        if (round == AuthRound::kNeedMore) return false;
        if (round == AuthRound::kUsed) return true;
        if (skipCycles == 0) state = StateResponseComplete;
        break;
      }
      case COM_STMT_PREPARE: {
        Error err = handlePrepareResponse(*r);
        if (err.Ok()) {
          state = StateResponseComplete;
        } else if (!err.IsEof()) {
          state = StateResponseComplete;
          log::Debug("COM_STMT_PREPARE rsp", err.Message());
        }
        break;
      }
      case COM_RESET_CONNECTION:
        clearConnState();
        state = StateResponseComplete;
        break;
      default:
        state = StateResponseComplete;
        break;
    }
  }
  if (state == StateResponseComplete) {
    sendEventOneShot();
    resetSavedPointers();
    return true;
  }
  return false;
}

}  // namespace qm::mysql
