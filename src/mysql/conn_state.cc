#include "mysql/conn_state.h"

#include <array>

#include "log/log.h"
#include "runtime/blind_spots.h"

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

MySQLConnectionState::MySQLConnectionState(std::shared_ptr<QueryEventQueue> events) : Events(std::move(events)) {
  OnClear();
}

tcp::TcpConnectionHandlerFactory MySQLHandlerFactory(std::shared_ptr<QueryEventQueue> events,
                                                     std::shared_ptr<std::atomic<uint64_t>> decoded) {
  return [events, decoded] {
    auto s = std::make_unique<MySQLConnectionState>(events);
    s->CountDecodedIn(decoded);
    return s;
  };
}

void MySQLConnectionState::clearConnState() {
  session_.preparedStmts.reset();
  session_.preparedStmtsUsage.clear();
  session_.longData.clear();
  session_.longDataBytes = session_.longDataValues = 0;
  session_.lastPreparedId = 0;
  session_.digestFlags = settings().BaseDigestFlags;
  const AnsiQuotesPolicyType policy = settings().AnsiQuotesPolicy.load();
  if (policy == AnsiQuotesAutoTrue || policy == AnsiQuotesTrue) session_.digestFlags |= digest::kAnsiQuotes;
}

void MySQLConnectionState::clearConnection() {
  clearConnState();
  session_.user.clear();
  session_.database.clear();
  handshakeState = HandshakeAwaitGreeting;
  session_.connectionId = 0;
  session_.connectionTs = 0;
}

void MySQLConnectionState::handleCommandRequest(Exchange& ex, MySQLProtocolCommand c) {
  ex.rq->queryDigest = CommandName(c);
  ex.queryID = CommandQueryID(c);
  ex.rq->queryAction = "query";
  ex.rq->queryVerb = "protocol";
}

void MySQLConnectionState::Dump(const std::string& prefix, const QueryEvent& ev) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  log::Printf("{} connectionId={} queryID={:016x} action={} rtime={}us request={} now={} handshake={}", prefix,
              session_.connectionId, ev.query, ev.action, ev.duration.count() / 1000, ev.timestamp.count(),
              std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(), handshakeState);
}

MySQLTransactionState MySQLConnectionState::State() const {
  if (pending_.empty()) return StateIdle;
  return pending_.front().started ? StateResponseStarted : StateRequestComplete;
}

void MySQLConnectionState::OnClear() {
  flushPending();
  clearConnection();
  session_.caps = {};
  protocol = ProtocolUnknown;  // a new connection on this record negotiates (or shows) its own framing
  clientExpect_ = ClientExpect::kCommand;
  clientFramer_.Reset();
  serverFramer_.Reset();
  zCarry_[0].clear();
  zCarry_[1].clear();
  serverLost_ = false;
}

void RequestStrings::Clear() {
  for (std::string* t :
       {&queryAction, &queryVerb, &queryText, &queryDigest, &preparingText, &changeUser, &changeDatabase}) {
    t->clear();
  }
}

void Exchange::Reset() {
  command = CommandNone;
  queryID = 0;
  blacklist = eventSent = digestDeferred = false;
  deferredFlags = 0;
  rq->Clear();
  queryUncookedText = nullptr;
  preparingTypes.reset();
  queryTags.clear();
  queryAttributes.clear();
  queryAffectedRows = queryRowsSent = 0;
  queryWarnings = 0;
  queryError = queryFlags = 0;
  requestTimestamp = responseTimestamp = completeTimestamp = std::chrono::nanoseconds(0);
  expect = ServerExpect::kSingle;
  isLogin = started = rowsEndWithOk = false;
  lastSeq = 0;
  defsLeft = laterDefs = 0;
}

void Exchange::Drop() {
  command = CommandNone;
  queryID = 0;
  blacklist = eventSent = digestDeferred = false;
  rq->queryText.clear();
  rq->queryDigest.clear();
  rq->preparingText.clear();
  queryUncookedText = nullptr;
  preparingTypes.reset();
  queryError = queryFlags = 0;
  queryWarnings = 0;
  queryAffectedRows = 0;
}

Exchange& ExchangeQueue::emplace_back() {
  if (count_ == ring_.size()) {
    std::vector<Exchange> bigger(std::max<size_t>(4, ring_.size() * 2));
    for (size_t i = 0; i < count_; i++) bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_ = std::move(bigger);
    head_ = 0;
  }
  Exchange& e = ring_[(head_ + count_) % ring_.size()];
  e.Reset();
  count_++;
  return e;
}

namespace {
// Requests whose responses have not ended, per connection; beyond this the oldest is given up.
constexpr size_t kMaxPendingRequests = 256;
}  // namespace

Exchange& MySQLConnectionState::beginRequest(MySQLProtocolCommand command, std::chrono::nanoseconds t) {
  Exchange& ex = pending_.emplace_back();
  ex.command = command;
  ex.requestTimestamp = t;
  return ex;
}

void MySQLConnectionState::awaitAnswer(ServerExpect expect) {
  const bool giveUpAll = serverLost_;
  if (giveUpAll || pending_.size() > kMaxPendingRequests) {
    // After lost server bytes the older requests cannot be matched any more, and this one's answer will
    // start at a packet boundary; a queue at its bound gives up its oldest request.
    blindSpotCounters().resynchronisations.fetch_add(1, std::memory_order_relaxed);
    log::Debug("cxn", session_.connectionId,
               "giving up requests without an answer:", giveUpAll ? pending_.size() - 1 : 1);
    serverLost_ = false;
    if (giveUpAll) serverFramer_.Reset();
    while (pending_.size() > 1) {
      finishFront();
      if (!giveUpAll) break;
    }
  }
  Exchange& ex = pending_.back();
  ex.expect = expect;
  ex.rowsEndWithOk = session_.caps.deprecateEof;
}

void MySQLConnectionState::noAnswer() { pending_.pop_back(); }

void MySQLConnectionState::finishFront() {
  sendEventOneShot(pending_.front(), RequestFields::kRelease);
  pending_.pop_front();
  if (pending_.empty() && clientExpect_ == ClientExpect::kAuthData) clientExpect_ = ClientExpect::kCommand;
}

void MySQLConnectionState::flushPending() {
  while (!pending_.empty()) finishFront();
}

size_t MySQLConnectionState::serverKeepLimit() const {
  if (pending_.empty()) return 1 << 16;
  switch (pending_.front().expect) {
    case ServerExpect::kColumnDefs:
    case ServerExpect::kColumnsEnd:
    case ServerExpect::kRows:
    case ServerExpect::kPrepareDefs:
    case ServerExpect::kFieldList:
      return 64;  // enough for any terminator or error code; rows and definitions are only counted
    default:
      return 1 << 16;
  }
}

void MySQLConnectionState::markEncrypted() {
  clientExpect_ = ClientExpect::kEncrypted;
  blindSpotCounters().encryptedConnections.fetch_add(1, std::memory_order_relaxed);
  log::Print("connection from", session_.origin, "switched to TLS; its statements are not decoded");
  if (const auto& hook = settings().OnEncryptedConnection) hook(session_.origin);
  flushPending();
  clientFramer_.Reset();
  serverFramer_.Reset();
}

template <typename OnPacket, typename Bulk>
void MySQLConnectionState::feedBytes(bool fromClient, std::span<const uint8_t> data, OnPacket& onPacket, Bulk& bulk) {
  PacketFramer& framer = fromClient ? clientFramer_ : serverFramer_;
  std::vector<uint8_t>& carry = zCarry_[fromClient ? 0 : 1];
  const std::chrono::nanoseconds t = currentTs_;
  const bool tryCompressed = protocol == ProtocolCompressed ||
                             (fromClient && protocol == ProtocolUnknown && handshakeState != HandshakeAwaitResponse &&
                              session_.caps.known != Known::kNegotiated && CompressionSupport.load());
  if (!tryCompressed) {
    framer.Feed(data, t, onPacket, bulk);
    return;
  }
  carry.insert(carry.end(), data.begin(), data.end());
  inflated_.clear();
  bool inflated = false;
  const ZUnwrap z = UnwrapCompressed(carry, inflated_, inflated);
  if (protocol == ProtocolCompressed) {
    if (z == ZUnwrap::kNotCompressed) {
      blindSpotCounters().malformedPackets.fetch_add(1, std::memory_order_relaxed);
      blindSpotCounters().resynchronisations.fetch_add(1, std::memory_order_relaxed);
      carry.clear();
      framer.Reset();
      return;
    }
    if (!inflated_.empty()) framer.Feed(inflated_, t, onPacket, bulk);
    return;
  }
  switch (z) {
    case ZUnwrap::kUnwrapped:
      protocol = ProtocolCompressed;
      framer.Feed(inflated_, t, onPacket, bulk);
      break;
    case ZUnwrap::kNotCompressed:
      protocol = ProtocolPlain;
      inflated_.swap(carry);
      carry.clear();
      framer.Feed(inflated_, t, onPacket, bulk);
      break;
    case ZUnwrap::kNeedMore:
      // Too few bytes to tell: read them as plain packets for now, as a short command is.
      if (carry.size() < 8) {
        inflated_.swap(carry);
        carry.clear();
        framer.Feed(inflated_, t, onPacket, bulk);
      }
      break;
  }
}

template <typename OnPacket, typename Bulk>
void MySQLConnectionState::feedDirection(TcpReader& in, bool fromClient, OnPacket&& onPacket, Bulk&& bulk) {
  PacketFramer& framer = fromClient ? clientFramer_ : serverFramer_;
  std::vector<uint8_t>& carry = zCarry_[fromClient ? 0 : 1];
  auto feed = [&](std::span<const uint8_t> data) { feedBytes(fromClient, data, onPacket, bulk); };
  tcp::TcpStream& st = in.Stream();
  const tcp::Offset at = in.Save();
  for (size_t i = at.packetIx; i < st.packets.size(); i++) {
    const capture::TcpPacket& pk = st.packets[i];
    std::span<const uint8_t> data = pk.Payload;
    const bool fromPacketStart = i != at.packetIx || at.packetOffset == 0;
    if (!fromPacketStart) data = data.subspan(std::min<size_t>(at.packetOffset, data.size()));
    // Bytes are missing before this packet (the connection layer marks it): whatever packet was in
    // progress cannot be completed.
    if (fromPacketStart && pk.Skip != 0) {
      blindSpotCounters().resynchronisations.fetch_add(1, std::memory_order_relaxed);
      log::Debug("cxn", session_.connectionId, "gap in the", fromClient ? "requests" : "responses");
      framer.Reset();
      carry.clear();
      if (!fromClient) {
        // The answer in progress is given up. When a later request waits, these bytes are taken to start
        // its answer (a segment after a lost one normally begins with a packet); otherwise server bytes are
        // dropped until a new request's answer comes.
        const bool broken = !pending_.empty() && pending_.front().started;
        if (!pending_.empty()) finishFront();
        serverLost_ = !(broken && !pending_.empty());
      }
    }
    if (data.empty()) continue;
    if (!fromClient && serverLost_) continue;
    feed(data);
    if (clientExpect_ == ClientExpect::kEncrypted) return;
  }
}

bool MySQLConnectionState::OnRequest(std::chrono::nanoseconds t, TcpReader& in) {
  if (session_.origin.empty()) {
    session_.origin = in.GetOrigin();
    log::Debug("Request Origin:", session_.origin);
  }
  if (clientExpect_ == ClientExpect::kEncrypted) return true;
  currentTs_ = t;
  clientFramer_.SetKeepLimit(clientKeepLimit());
  feedDirection(
      in, true,
      [this](const FramedPacket& p) {
        onClientPacket(p);
        clientFramer_.SetKeepLimit(clientKeepLimit());
      },
      [](std::span<const uint8_t>) -> size_t { return 0; });
  return true;
}

bool MySQLConnectionState::OnResponse(std::chrono::nanoseconds t, TcpReader& in) {
  if (session_.origin.empty()) session_.origin = in.GetDestination();
  if (clientExpect_ == ClientExpect::kEncrypted) return true;
  currentTs_ = t;
  serverFramer_.SetKeepLimit(serverKeepLimit());
  feedDirection(
      in, false,
      [this](const FramedPacket& p) {
        onServerPacket(p);
        serverFramer_.SetKeepLimit(serverKeepLimit());
      },
      [this](std::span<const uint8_t> data) { return countRows(data); });
  return true;
}

size_t MySQLConnectionState::countRows(std::span<const uint8_t> data) {
  // Only rows of a response already under way: its first packet went through onServerPacket, which did
  // the checks that come once per response.
  if (pending_.empty()) return 0;
  Exchange& ex = pending_.front();
  if (ex.expect != ServerExpect::kRows || !ex.started) return 0;
  const size_t taken = CountWholeRows(data, ex.rowsEndWithOk, ex.lastSeq, ex.queryRowsSent);
  if (taken != 0) ex.completeTimestamp = currentTs_;
  return taken;
}

size_t MySQLConnectionState::clientKeepLimit() const {
  if (clientExpect_ != ClientExpect::kCommand) return 64;
  return std::max<size_t>(settings().MaxStatementBytes, size_t(settings().MaxExecutePayload) + 16);
}

void MySQLConnectionState::onClientPacket(const FramedPacket& p) {
  switch (clientExpect_) {
    case ClientExpect::kEncrypted:
      return;
    case ClientExpect::kAuthData:
    case ClientExpect::kLocalInfileData:
      // Commands start at sequence id 0; these packets continue an exchange. A command here means the end
      // of the exchange was lost.
      if (p.seq != 0) {
        if (clientExpect_ == ClientExpect::kLocalInfileData && p.length == 0) clientExpect_ = ClientExpect::kCommand;
        return;
      }
      blindSpotCounters().resynchronisations.fetch_add(1, std::memory_order_relaxed);
      clientExpect_ = ClientExpect::kCommand;
      break;
    case ClientExpect::kCommand:
      break;
  }
  if (handshakeState <= HandshakeAwaitResponse && pending_.empty() && tryHandshakeResponse(p)) return;
  if (handshakeState == HandshakeAwaitResponse) handshakeState = HandshakeDone;
  dispatchCommand(p);
}

bool MySQLConnectionState::tryHandshakeResponse(const FramedPacket& p) {
  if (p.payload.size() < 4) return false;
  const uint32_t flags = Le32At(p.payload.data());
  if (p.length == kHandshakeFixedPart && (flags & CLIENT_PROTOCOL_41_FLAG) && (flags & CLIENT_SSL)) {
    markEncrypted();
    return true;
  }
  Exchange& ex = beginRequest(COM_INIT_DB, p.start);
  if (!handleSpeculativeInitDb(ex, p)) {
    noAnswer();
    return false;
  }
  session_.caps.client = flags;
  if ((flags & CLIENT_PROTOCOL_41_FLAG) && p.payload.size() >= kHandshakeFixedPart &&
      (session_.caps.server == 0 || !(session_.caps.server & CLIENT_MYSQL))) {
    session_.caps.extended = Le32At(p.payload.data() + kHandshakeExtendedAt);
  }
  session_.caps.known = Known::kNegotiated;
  session_.caps.deprecateEof = session_.caps.Has(CLIENT_DEPRECATE_EOF);
  session_.caps.deprecateEofKnown = Known::kNegotiated;
  session_.caps.queryAttributes = session_.caps.Has(CLIENT_QUERY_ATTRIBUTES);
  session_.caps.queryAttributesKnown = Known::kNegotiated;
  handshakeState = HandshakeDone;
  ex.isLogin = true;
  awaitAnswer(ServerExpect::kAuthResult);
  clientExpect_ = ClientExpect::kAuthData;
  return true;
}

bool MySQLConnectionState::tryGreeting(const FramedPacket& p) {
  const WelcomeResult w = p.truncated ? WelcomeResult{} : ParseGreeting(p.payload);
  session_.connectionId = w.connectionId;
  const std::chrono::nanoseconds t = p.start;
  switch (w.type) {
    case HandshakeTypeNone:
      log::Debug("First connection packet wasn't a welcome, discarding");
      return true;
    case HandshakeTypeV9:
    case HandshakeTypeV10: {
      if (t.count() > 0) session_.connectionTs = static_cast<uint32_t>(t.count() / 1000000000);
      handshakeState = w.type == HandshakeTypeV9 ? HandshakeDone : HandshakeAwaitResponse;
      log::Debug("Received a version", int(w.type), "welcome packet with connection_id", session_.connectionId);
      if (w.haveCapabilities) {
        session_.caps.server = w.serverCapabilities;
        if (!(session_.caps.server & CLIENT_MYSQL) && w.extendedCapabilities != 0) {
          session_.caps.extended = w.extendedCapabilities;
        }
      }
      return true;
    }
    case HandshakeTypeBlocked:
      if (t.count() > 0) session_.connectionTs = static_cast<uint32_t>(t.count() / 1000000000);
      handleWelcomeHostBlocked(t);
      clearConnection();
      log::Debug("Connection blocked");
      return true;
    default:
      log::Warn("unknown handshake level");
      return true;
  }
}

void MySQLConnectionState::dispatchCommand(const FramedPacket& p) {
  if (p.payload.empty() || p.seq != 0) {
    // Every command starts a new sequence at 0; anything else is not a command.
    blindSpotCounters().malformedPackets.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Exchange& ex = beginRequest(p.payload[0], p.start);
  switch (ex.command) {
    case COM_QUERY:
    case COM_STMT_PREPARE:
      return onQueryRequest(ex, p);
    case COM_CHANGE_USER:
      return onChangeUserRequest(ex, p);
    case COM_INIT_DB:
      return onInitDbRequest(ex, p);
    case COM_STMT_EXECUTE:
    case COM_STMT_BULK_EXECUTE:
      return onExecuteRequest(ex, p);
    case COM_STMT_CLOSE:
      return onCloseRequest(ex, p);
    case COM_QUIT:
    case COM_STMT_SEND_LONG_DATA:
      return onUnansweredRequest(ex, p);
    default:
      return onOtherRequest(ex, p);
  }
}

void MySQLConnectionState::onQueryRequest(Exchange& ex, const FramedPacket& p) {
  ex.rq->queryAction = ex.command == COM_QUERY ? "query" : "prepare";
  if (!handleQuery(ex, p)) {
    blindSpotCounters().malformedPackets.fetch_add(1, std::memory_order_relaxed);
    ex.Drop();
  } else if (ex.command == COM_STMT_PREPARE) {
    notePrepareRequest(ex);
  }
  const MySQLProtocolCommand c = p.payload[0];
  if (ex.queryID != 0 && settings().debugQueries.contains(ex.queryID)) {
    log::Printf("Debug OnRequest {:016x} t={} now={} action={} command={}", ex.queryID, p.start.count(),
                std::chrono::system_clock::now().time_since_epoch().count(), ex.rq->queryAction, CommandName(c));
  }
  awaitAnswer(c == COM_QUERY ? ServerExpect::kResult : ServerExpect::kPrepareOk);
}

void MySQLConnectionState::onChangeUserRequest(Exchange& ex, const FramedPacket& p) {
  if (handleChangeUser(ex, p)) {
    handleCommandRequest(ex, ex.command);
  } else {
    ex.command = CommandNone;
  }
  awaitAnswer(ServerExpect::kAuthResult);
  clientExpect_ = ClientExpect::kAuthData;
}

void MySQLConnectionState::onInitDbRequest(Exchange& ex, const FramedPacket& p) {
  if (!handleRealInitDb(ex, p)) {
    ex.rq->changeUser.clear();
    ex.rq->changeDatabase.clear();
    ex.command = CommandNone;
  }
  awaitAnswer(ServerExpect::kAuthResult);
}

void MySQLConnectionState::onExecuteRequest(Exchange& ex, const FramedPacket& p) {
  if (!(ex.command == COM_STMT_EXECUTE ? handleExecute(ex, p) : handleBulkExecute(ex, p))) {
    log::Debug("COM_STMT_EXECUTE: not an execution");
    ex.Drop();
  }
  awaitAnswer(ServerExpect::kResult);
}

void MySQLConnectionState::onCloseRequest(Exchange& ex, const FramedPacket& p) {
  (void)handleClose(ex, p.payload);
  noAnswer();
}

void MySQLConnectionState::onUnansweredRequest(Exchange& ex, const FramedPacket& p) {
  // No response follows: the event is produced now.
  if ((ex.command == COM_QUIT && p.length == 1) ||
      (ex.command == COM_STMT_SEND_LONG_DATA && p.length >= kLongDataFixedBytes)) {
    if (ex.command == COM_STMT_SEND_LONG_DATA) keepLongData(p);
    handleCommandRequest(ex, ex.command);
    ex.responseTimestamp = ex.requestTimestamp + std::chrono::microseconds(1);
    sendEventOneShot(ex, RequestFields::kRelease);
  }
  noAnswer();
}

void MySQLConnectionState::onOtherRequest(Exchange& ex, const FramedPacket& p) {
  const MySQLProtocolCommand c = ex.command;
  if (c >= 32) {
    // Not a command: the client stream is not where it seemed. Nothing answers it.
    blindSpotCounters().malformedPackets.fetch_add(1, std::memory_order_relaxed);
    noAnswer();
    return;
  }
  if (!p.truncated && isAdminCommand(c, p.payload)) {
    handleCommandRequest(ex, c);
    // The statement's long data is forgotten, as the server does.
    if (uint32_t id = 0; c == COM_STMT_RESET && ParseStatementId(p.payload, id) == Parsed::kDone) {
      (void)takeLongData(id);
    }
  } else {
    ex.command = CommandNone;
  }
  switch (c) {
    case COM_FIELD_LIST:
      return awaitAnswer(ServerExpect::kFieldList);
    case COM_STMT_FETCH:
      return awaitAnswer(ServerExpect::kRows);
    default:
      return awaitAnswer(ServerExpect::kSingle);
  }
}

void MySQLConnectionState::onServerPacket(const FramedPacket& p) {
  if (clientExpect_ == ClientExpect::kEncrypted) return;
  for (;;) {
    if (pending_.empty()) {
      // The server answers: a request whose end was not captured is complete as far as it goes.
      if (!clientFramer_.Idle()) {
        clientFramer_.FlushPartial(p.start, [this](const FramedPacket& q) { onClientPacket(q); });
      }
      if (pending_.empty()) break;
    }
    handshakeState = HandshakeDone;
    Exchange& ex = pending_.front();
    if (!ex.started && settings().debugQueries.contains(ex.queryID)) {
      log::Printf("Debug OnResponse {:016x} t={} now={} action={} command={}", ex.queryID, p.start.count(),
                  std::chrono::system_clock::now().time_since_epoch().count(), ex.rq->queryAction,
                  CommandName(ex.command));
    }
    if (onResponsePacket(ex, p)) return;
  }
  if (handshakeState == HandshakeAwaitGreeting) {
    (void)tryGreeting(p);
    return;
  }
  log::Debug("OnResponse skipped state/command");
  blindSpotCounters().unmatchedResponses.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace qm::mysql
