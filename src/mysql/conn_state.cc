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

tcp::TcpConnectionHandlerFactory MySQLHandlerFactory(std::shared_ptr<QueryEventQueue> events,
                                                     std::shared_ptr<std::atomic<uint64_t>> decoded) {
  return [events, decoded] {
    auto s = std::make_unique<MySQLConnectionState>(events);
    s->CountDecodedIn(decoded);
    return s;
  };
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
  digestDeferred = false;
  rq_->queryText.clear();
  queryUncookedText = nullptr;
  rq_->queryDigest.clear();
  queryError = 0;
  queryWarnings = 0;
  queryAffectedRows = 0;
  queryFlags = 0;
  rq_->preparingText.clear();
  preparingTypes.reset();
  resetSavedPointers();
}

void MySQLConnectionState::resetConnection() {
  sendEventOneShot();
  requestTimestamp = responseTimestamp = completeTimestamp = std::chrono::nanoseconds(0);
  state = StateIdle;
  softResetConnection();
}

void MySQLConnectionState::clearConnState() {
  rq_->changeUser.clear();
  rq_->changeDatabase.clear();
  preparedStmts.reset();
  preparedStmtsUsage.clear();
  longData_.clear();
  longDataBytes_ = longDataValues_ = 0;
  lastPreparedId = 0;
  skipCycles = 0;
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
  rq_->queryDigest = CommandName(c);
  queryID = CommandQueryID(c);
  rq_->queryAction = "query";
  rq_->queryVerb = "protocol";
}

void MySQLConnectionState::Dump(const std::string& prefix, uint64_t id) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  log::Printf(
      "{} connectionId={} queryID={:016x} action={} rtime={}us request={} response={} now={} handshake={} "
      "command={}",
      prefix, connectionId, id, rq_->queryAction, (responseTimestamp - requestTimestamp).count() / 1000,
      requestTimestamp.count(), responseTimestamp.count(),
      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(), handshakeState, command);
}

MySQLTransactionState MySQLConnectionState::State() const {
  if (pending_.empty()) return StateIdle;
  return pending_.front().started ? StateResponseStarted : StateRequestComplete;
}

void MySQLConnectionState::OnClear() {
  flushPending();
  clearConnection();
  caps_ = {};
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

void MySQLConnectionState::swapExchange(Exchange& e) {
  std::swap(command, e.command);
  std::swap(queryID, e.queryID);
  std::swap(blacklist, e.blacklist);
  std::swap(eventSent, e.eventSent);
  std::swap(digestDeferred, e.digestDeferred);
  std::swap(deferredFlags, e.deferredFlags);
  rq_.swap(e.rq);
  preparingTypes.swap(e.preparingTypes);
  queryUncookedText.swap(e.queryUncookedText);
  queryTags.swap(e.queryTags);
  queryAttributes.swap(e.queryAttributes);
  std::swap(queryAffectedRows, e.queryAffectedRows);
  std::swap(queryRowsSent, e.queryRowsSent);
  std::swap(queryWarnings, e.queryWarnings);
  std::swap(queryError, e.queryError);
  std::swap(queryFlags, e.queryFlags);
  std::swap(requestTimestamp, e.requestTimestamp);
  std::swap(responseTimestamp, e.responseTimestamp);
  std::swap(completeTimestamp, e.completeTimestamp);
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

void MySQLConnectionState::queueExchange(ServerExpect expect) {
  const bool giveUpAll = serverLost_;
  if (giveUpAll || pending_.size() >= kMaxPendingRequests) {
    // After lost server bytes the older requests cannot be matched any more, and this one's answer will
    // start at a packet boundary; a queue at its bound gives up its oldest request.
    blindSpotCounters().resynchronisations.fetch_add(1, std::memory_order_relaxed);
    log::Debug("cxn", connectionId, "giving up requests without an answer:", giveUpAll ? pending_.size() : 1);
    serverLost_ = false;
    if (giveUpAll) serverFramer_.Reset();
    Exchange current;
    swapExchange(current);
    while (!pending_.empty()) {
      finishFront();
      if (!giveUpAll) break;
    }
    swapExchange(current);
  }
  Exchange& ex = pending_.emplace_back();
  swapExchange(ex);
  ex.expect = expect;
  ex.rowsEndWithOk = caps_.deprecateEof;
  state = StateIdle;
}

void MySQLConnectionState::finishFront() {
  swapExchange(pending_.front());
  pending_.pop_front();
  sendEventOneShot(RequestFields::kRelease);
  softResetConnection();
  rq_->queryAction.clear();
  rq_->queryVerb.clear();
  queryTags.clear();
  queryAttributes.clear();
  queryRowsSent = 0;
  rq_->changeUser.clear();
  rq_->changeDatabase.clear();
  requestTimestamp = responseTimestamp = completeTimestamp = std::chrono::nanoseconds(0);
  state = StateIdle;
  if (pending_.empty() && clientExpect_ == ClientExpect::kAuthData) clientExpect_ = ClientExpect::kCommand;
}

void MySQLConnectionState::flushPending() {
  while (!pending_.empty()) finishFront();
}

TcpReader& MySQLConnectionState::packetReader(const FramedPacket& p) {
  if (packetStream_.packets.empty()) packetStream_.packets.emplace_back();
  capture::TcpPacket& pk = packetStream_.packets.front();
  pk.Payload = p.wire;
  packetReader_.Load({});
  return packetReader_;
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
  log::Print("connection from", origin, "switched to TLS; its statements are not decoded");
  if (const auto& hook = settings().OnEncryptedConnection) hook(origin);
  flushPending();
  clientFramer_.Reset();
  serverFramer_.Reset();
}

template <typename OnPacket, typename Bulk>
void MySQLConnectionState::feedDirection(TcpReader& in, bool fromClient, OnPacket&& onPacket, Bulk&& bulk) {
  PacketFramer& framer = fromClient ? clientFramer_ : serverFramer_;
  std::vector<uint8_t>& carry = zCarry_[fromClient ? 0 : 1];
  const std::chrono::nanoseconds t = currentTs_;
  auto feed = [&](std::span<const uint8_t> data) {
    const bool tryCompressed = protocol == ProtocolCompressed ||
                               (fromClient && protocol == ProtocolUnknown && handshakeState != HandshakeAwaitResponse &&
                                caps_.known != Known::kNegotiated && CompressionSupport.load());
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
  };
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
      log::Debug("cxn", connectionId, "gap in the", fromClient ? "requests" : "responses");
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
  if (origin.empty()) {
    origin = in.GetOrigin();
    log::Debug("Request Origin:", origin);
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
  if (origin.empty()) origin = in.GetDestination();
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
  if (!handleSpeculativeInitDb(packetReader(p))) return false;
  caps_.client = flags;
  if ((flags & CLIENT_PROTOCOL_41_FLAG) && p.payload.size() >= kHandshakeFixedPart &&
      (caps_.server == 0 || !(caps_.server & CLIENT_MYSQL))) {
    caps_.extended = Le32At(p.payload.data() + 28);
  }
  caps_.known = Known::kNegotiated;
  caps_.deprecateEof = caps_.Has(CLIENT_DEPRECATE_EOF);
  caps_.deprecateEofKnown = Known::kNegotiated;
  caps_.queryAttributes = caps_.Has(CLIENT_QUERY_ATTRIBUTES);
  caps_.queryAttributesKnown = Known::kNegotiated;
  handshakeState = HandshakeDone;
  command = COM_INIT_DB;
  requestTimestamp = p.start;
  queueExchange(ServerExpect::kAuthResult);
  pending_.back().isLogin = true;
  clientExpect_ = ClientExpect::kAuthData;
  return true;
}

bool MySQLConnectionState::tryGreeting(const FramedPacket& p) {
  WelcomeResult w = ExtractWelcomePacket(packetReader(p));
  connectionId = w.connectionId;
  const std::chrono::nanoseconds t = p.start;
  switch (w.type) {
    case HandshakeTypeNone:
      log::Debug("First connection packet wasn't a welcome, discarding");
      return true;
    case HandshakeTypeV9:
    case HandshakeTypeV10: {
      if (t.count() > 0) connectionTs = static_cast<uint32_t>(t.count() / 1000000000);
      handshakeState = w.type == HandshakeTypeV9 ? HandshakeDone : HandshakeAwaitResponse;
      log::Debug("Received a version", int(w.type), "welcome packet with connection_id", connectionId);
      // Server capabilities: after the version, id (4), scramble (8), filler (1), flags (2), character set
      // (1), status (2), upper flags (2), scramble length (1), reserved (6), MariaDB's extended flags (4).
      PayloadReader r(p.payload);
      std::string_view version;
      uint16_t low = 0, high = 0;
      uint8_t skip8 = 0;
      if (r.U8(skip8) && r.CString(version) && r.Skip(4 + 8 + 1) && r.Le16(low) && r.Skip(3) && r.Le16(high)) {
        caps_.server = uint32_t(low) | (uint32_t(high) << 16);
        uint32_t ext = 0;
        if (!(caps_.server & CLIENT_MYSQL) && r.Skip(1 + 6) && r.Le32(ext)) caps_.extended = ext;
      }
      return true;
    }
    case HandshakeTypeBlocked:
      if (t.count() > 0) connectionTs = static_cast<uint32_t>(t.count() / 1000000000);
      handleWelcomeHostBlocked(t, origin);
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
  command = p.payload[0];
  requestTimestamp = p.start;
  state = StateRequestStarted;
  switch (command) {
    case COM_QUERY:
    case COM_STMT_PREPARE: {
      const MySQLProtocolCommand c = command;
      rq_->queryAction = c == COM_QUERY ? "query" : "prepare";
      if (!handleQuery(p)) {
        blindSpotCounters().malformedPackets.fetch_add(1, std::memory_order_relaxed);
        softResetConnection();
      } else if (c == COM_STMT_PREPARE) {
        notePrepareRequest();
      }
      if (queryID != 0 && settings().debugQueries.contains(queryID)) {
        log::Printf("Debug OnRequest {:016x} t={} now={} action={} command={}", queryID, p.start.count(),
                    std::chrono::system_clock::now().time_since_epoch().count(), rq_->queryAction, CommandName(c));
      }
      queueExchange(c == COM_QUERY ? ServerExpect::kResult : ServerExpect::kPrepareOk);
      return;
    }
    case COM_CHANGE_USER:
      rq_->changeUser.clear();
      if (handleChangeUser(packetReader(p))) {
        handleCommandRequest(command);
      } else {
        rq_->changeUser.clear();
        rq_->changeDatabase.clear();
        command = CommandNone;
      }
      queueExchange(ServerExpect::kAuthResult);
      clientExpect_ = ClientExpect::kAuthData;
      return;
    case COM_INIT_DB:
      if (!handleRealInitDb(packetReader(p))) {
        rq_->changeUser.clear();
        rq_->changeDatabase.clear();
        command = CommandNone;
      }
      queueExchange(ServerExpect::kAuthResult);
      return;
    case COM_STMT_EXECUTE:
    case COM_STMT_BULK_EXECUTE: {
      Error err = command == COM_STMT_EXECUTE ? handleExecute(packetReader(p)) : handleBulkExecute(packetReader(p));
      if (!err.Ok()) {
        log::Debug("COM_STMT_EXECUTE req", err.Message());
        softResetConnection();
      }
      queueExchange(ServerExpect::kResult);
      return;
    }
    case COM_STMT_CLOSE:
      (void)handleClose(packetReader(p));
      softResetConnection();
      state = StateIdle;
      return;
    case COM_QUIT:
    case COM_STMT_SEND_LONG_DATA:
      // No response follows: the event is produced now.
      if ((command == COM_QUIT && p.length == 1) || (command == COM_STMT_SEND_LONG_DATA && p.length >= 7)) {
        if (command == COM_STMT_SEND_LONG_DATA) keepLongData(p);
        handleCommandRequest(command);
        responseTimestamp = requestTimestamp + std::chrono::microseconds(1);
        sendEventOneShot();
      }
      softResetConnection();
      state = StateIdle;
      return;
    default:
      break;
  }
  const MySQLProtocolCommand c = command;
  if (c < 32 && isAdminCommand(c, packetReader(p))) {
    handleCommandRequest(c);
    if (c == COM_STMT_RESET && p.payload.size() >= 5) {
      // The statement's long data is forgotten, as the server does.
      const std::span<const uint8_t> b = p.payload;
      (void)takeLongData(Le32At(b.data() + 1));
    }
  } else {
    command = CommandNone;
  }
  ServerExpect expect = ServerExpect::kSingle;
  switch (c) {
    case COM_FIELD_LIST:
      expect = ServerExpect::kFieldList;
      break;
    case COM_STMT_FETCH:
      expect = ServerExpect::kRows;
      break;
    case COM_STMT_BULK_EXECUTE:
      expect = ServerExpect::kResult;
      break;
    default:
      if (c >= 32) {
        // Not a command: the client stream is not where it seemed. Nothing answers it.
        blindSpotCounters().malformedPackets.fetch_add(1, std::memory_order_relaxed);
        softResetConnection();
        state = StateIdle;
        return;
      }
  }
  queueExchange(expect);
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
