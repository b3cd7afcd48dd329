// The MySQL decoder of one connection: it follows the conversation (greeting, login, commands, responses)
// through the handler calls of the connection layer and produces one query event per completed request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mysql/capabilities.h"
#include "mysql/compressed.h"
#include "mysql/framing.h"
#include "mysql/packet.h"
#include "mysql/query_event.h"
#include "tcp/sniffer.h"

namespace qm::mysql {

using MySQLProtocolCommand = uint8_t;
inline constexpr MySQLProtocolCommand COM_SLEEP = 0x00, COM_QUIT = 0x01, COM_INIT_DB = 0x02, COM_QUERY = 0x03,
                                      COM_FIELD_LIST = 0x04, COM_CREATE_DB = 0x05, COM_DROP_DB = 0x06,
                                      COM_REFRESH = 0x07, COM_SHUTDOWN = 0x08, COM_STATISTICS = 0x09,
                                      COM_PROCESS_INFO = 0x0A, COM_CONNECT = 0x0B, COM_PROCESS_KILL = 0x0C,
                                      COM_DEBUG = 0x0D, COM_PING = 0x0E, COM_TIME = 0x0F, COM_DELAYED_INSERT = 0x10,
                                      COM_CHANGE_USER = 0x11, COM_BINLOG_DUMP = 0x12, COM_TABLE_DUMP = 0x13,
                                      COM_CONNECT_OUT = 0x14, COM_REGISTER_SLAVE = 0x15, COM_STMT_PREPARE = 0x16,
                                      COM_STMT_EXECUTE = 0x17, COM_STMT_SEND_LONG_DATA = 0x18, COM_STMT_CLOSE = 0x19,
                                      COM_STMT_RESET = 0x1A, COM_SET_OPTION = 0x1B, COM_STMT_FETCH = 0x1C,
                                      COM_DAEMON = 0x1D, COM_BINLOG_DUMP_GTID = 0x1E, COM_RESET_CONNECTION = 0x1F,
                                      CommandNone = 0x20, COM_STMT_BULK_EXECUTE = 0xFA;
// The statement id of a direct execution: the statement prepared last on the connection.
inline constexpr uint32_t kDirectExecutionId = 0xFFFFFFFF;
// "protocol com_query" and so on; "invalid" from 32 on.
const std::string& CommandName(MySQLProtocolCommand c);
uint64_t CommandQueryID(MySQLProtocolCommand c);

using MySQLTransactionState = uint8_t;
inline constexpr MySQLTransactionState StateIdle = 0, StateRequestStarted = 1, StateRequestComplete = 2,
                                       StateResponseStarted = 3, StateResponseComplete = 4;
using MySQLHandshakeState = uint8_t;
inline constexpr MySQLHandshakeState HandshakeAwaitGreeting = 0, HandshakeAwaitResponse = 1, HandshakeDone = 2;
using MySQLHandshakeType = uint8_t;
inline constexpr MySQLHandshakeType HandshakeTypeNone = 0, HandshakeTypeV9 = 9, HandshakeTypeV10 = 10,
                                    HandshakeTypeBlocked = 0xFF;
using MySQLDecodeState = uint8_t;
inline constexpr MySQLDecodeState DecodeStart = 0, DecodeColumns = 1, DecodeRows = 2, DecodeDone = 3;
using MySQLProtocol = uint8_t;
inline constexpr MySQLProtocol ProtocolUnknown = 0, ProtocolPlain = 1, ProtocolCompressed = 2;

// A handler call made while a response was still being processed: the connection layer broke its contract.
class ProtocolFault : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Parameter types learned for a prepared statement; shared between the connection's task and the text
// producers of its executions (which learn the types when a consumer asks for the text).
struct ParamTypeStore {
  mutable std::mutex mu;
  std::vector<uint16_t> types;
  // The statement's parameter count once the prepare's answer told it; a direct execution can be sent (and
  // copied) before that answer arrives.
  std::optional<uint16_t> numParams;
};

// What a prepared statement id stands for.
struct QueryDesc {
  uint64_t ID = 0;
  std::string Verb;
  std::vector<digest::Tag> Tags;
  uint16_t NumParams = 0;
  std::shared_ptr<ParamTypeStore> ParamTypes = std::make_shared<ParamTypeStore>();
  std::string Text;
};
struct StmtInfo {
  QueryDesc statement;
  std::list<uint32_t>::iterator usageNode;
};

// One decoded execute parameter.
struct ParamValue {
  enum class Kind : uint8_t { kNull, kString, kSigned, kUnsigned, kFloat, kDouble, kDefault } kind = Kind::kNull;
  std::string str;
  uint64_t sentBytes = 0;  // a string cut short: the length that was sent (str holds its leading bytes)
  int64_t i = 0;
  uint64_t u = 0;
  float f = 0;
  double d = 0;
};
// Decodes one parameter of the given type from bytes, advancing pos.
Result<ParamValue> decodeParameter(uint16_t type, std::span<const uint8_t> bytes, size_t& pos);
std::string rebuildQuery(std::string_view text, const std::vector<ParamValue>& values, uint64_t queryId);
std::string escapeBytes(std::string_view bytes);
std::string FormatFloat(double v, bool single);
// A parameter value sent ahead of its execution in COM_STMT_SEND_LONG_DATA chunks, appended in order.
struct LongData {
  std::string bytes;  // the leading bytes kept
  uint64_t sent = 0;  // the bytes all chunks carried
};
// The long data of one statement until its next execution, by parameter index.
struct LongDataSet {
  std::map<uint16_t, LongData> params;
  bool incomplete = false;  // a value could not be kept at all: the execution's text cannot be rebuilt
};
// How an execute request's parameter block is laid out: with query attributes (negotiated by both sides),
// a parameter count and parameter names are sent as well.
struct ExecuteLayout {
  bool queryAttributes = false;
  uint8_t flags = 0;  // the request's flags byte
};
// The text producer of an execution: none, the prepared text itself, or a rebuilding producer over a copy
// of the parameter bytes. Without a parameter count the one learnt by `types` is used when the text is made.
// A parameter with long data takes that value (the execution carries no bytes for it).
std::function<std::string()> ProcessExecuteParams(TcpReader& r, const std::string& text,
                                                  std::optional<uint16_t> numParams,
                                                  std::shared_ptr<ParamTypeStore> types, uint32_t payloadLen,
                                                  uint64_t queryId, ExecuteLayout layout = {},
                                                  std::shared_ptr<const LongDataSet> longData = nullptr);
// The text producer of a bulk execution: its first row rebuilt into the text; `bytes` follow the bulk flags.
std::function<std::string()> BulkExecuteText(std::vector<uint8_t> bytes, const std::string& text,
                                             std::optional<uint16_t> numParams, std::shared_ptr<ParamTypeStore> types,
                                             uint64_t queryId, uint16_t bulkFlags);

struct WelcomeResult {
  MySQLHandshakeType type = HandshakeTypeNone;
  uint32_t connectionId = 0;
};
WelcomeResult ExtractWelcomePacket(TcpReader& r);

struct handshakeResponsePacket {
  uint32_t capabilityFlags = 0;
  std::string user;
  std::string database;
};
Result<handshakeResponsePacket> ExtractHandshakeResponse(TcpReader& r);
struct changeUserRequestPacket {
  std::string user;
  std::string database;
};
Result<changeUserRequestPacket> ExtractChangeUserPacket(TcpReader& r);
bool validDatabaseName(std::string_view name);
bool validUserName(std::string_view name, bool restrictedAscii);
bool isAdminCommand(MySQLProtocolCommand c, TcpReader& r);

// What the client sends next.
enum class ClientExpect : uint8_t {
  kCommand,          // a command (or, on a fresh connection, maybe a handshake response)
  kAuthData,         // authentication data of a login or change of user, until the server's OK or ERR
  kLocalInfileData,  // the file of a LOAD DATA LOCAL INFILE, until an empty packet
  kEncrypted,        // TLS: nothing is decoded any more
};

// What the server sends next, for the exchange at the front of the queue.
enum class ServerExpect : uint8_t {
  kAuthResult,      // OK or ERR ends a login or change of user; auth switch and more-data packets continue it
  kResult,          // OK, ERR, a local-infile request or a result set's column count
  kColumnDefs,      // column definitions still to come
  kColumnsEnd,      // an EOF after the definitions, or (CLIENT_DEPRECATE_EOF) the first row or terminator
  kRows,            // rows until the terminator (EOF, or OK with a 0xFE header) or ERR
  kInfileResult,    // OK or ERR after the client sent its file
  kPrepareOk,       // the answer of COM_STMT_PREPARE
  kPrepareDefs,     // parameter and column definitions after a prepare OK
  kPrepareDefsEnd,  // an optional EOF after a group of definitions
  kFieldList,       // column definitions until EOF (COM_FIELD_LIST)
  kSingle,          // any one packet answers
};

// An attribute sent with a statement (CLIENT_QUERY_ATTRIBUTES) whose name and value are text.
struct QueryAttribute {
  std::string name, value;
};

// The strings of one request. A request's fields move between the decoder's record and the queue of
// exchanges twice per request; behind one pointer the strings move as one, without copying a byte.
struct RequestStrings {
  std::string queryAction, queryVerb, queryText, queryDigest, preparingText, changeUser, changeDatabase;
  // Empties every string, keeping their capacity.
  void Clear();
};

// One request and the progress of its response. The decoder keeps the requests whose responses have not
// ended in order; the per-request fields of the connection record describe the one being worked on.
struct Exchange {
  MySQLProtocolCommand command = CommandNone;
  uint64_t queryID = 0;
  bool blacklist = false;
  bool eventSent = false;
  bool digestDeferred = false;
  digest::SqlDigestFlags deferredFlags = 0;
  std::unique_ptr<RequestStrings> rq = std::make_unique<RequestStrings>();
  std::shared_ptr<ParamTypeStore> preparingTypes;
  std::function<std::string()> queryUncookedText;
  std::vector<digest::Tag> queryTags;
  std::vector<QueryAttribute> queryAttributes;
  uint64_t queryAffectedRows = 0;
  uint64_t queryRowsSent = 0;
  uint32_t queryWarnings = 0;
  uint16_t queryError = 0;
  uint16_t queryFlags = 0;
  std::chrono::nanoseconds requestTimestamp{0};
  std::chrono::nanoseconds responseTimestamp{0};
  std::chrono::nanoseconds completeTimestamp{0};  // capture time of the last response byte taken so far
  // Response progress.
  ServerExpect expect = ServerExpect::kSingle;
  bool isLogin = false;        // the client's handshake response
  bool started = false;        // a response packet was seen
  uint8_t lastSeq = 0;         // sequence id of the last response packet
  bool rowsEndWithOk = false;  // CLIENT_DEPRECATE_EOF shape for this result set
  uint64_t defsLeft = 0;
  uint64_t laterDefs = 0;  // prepare: column definitions after the parameter definitions

  // Back to a new exchange, keeping the strings' capacity.
  void Reset();
};

// The exchanges awaiting their responses, oldest first: a ring whose slots (and their strings) are reused,
// so that queueing a request does not allocate once the connection has warmed up.
class ExchangeQueue {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  Exchange& front() { return ring_[head_]; }
  const Exchange& front() const { return ring_[head_]; }
  Exchange& back() { return ring_[(head_ + count_ - 1) % ring_.size()]; }
  // The i-th waiting exchange, the oldest first.
  const Exchange& at(size_t i) const { return ring_[(head_ + i) % ring_.size()]; }
  // A reset exchange at the end.
  Exchange& emplace_back();
  void pop_front() {
    head_ = (head_ + 1) % ring_.size();
    count_--;
  }

 private:
  std::vector<Exchange> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
};

class MySQLConnectionState : public tcp::TcpConnectionHandler {
 public:
  explicit MySQLConnectionState(std::shared_ptr<QueryEventQueue> events);
  // Every event sent from now on is also counted in `decoded`.
  void CountDecodedIn(std::shared_ptr<std::atomic<uint64_t>> decoded) { Decoded = std::move(decoded); }

  void OnClear() override;
  void OnConninfo(const MetricAgentData& hint) override;
  bool OnRequest(std::chrono::nanoseconds t, TcpReader& r) override;
  bool OnResponse(std::chrono::nanoseconds t, TcpReader& r) override;

  // Read-only views for tests and tools.
  MySQLTransactionState State() const;
  MySQLHandshakeState Handshake() const { return handshakeState; }
  MySQLProtocol Protocol() const { return protocol; }
  uint32_t ConnectionId() const { return connectionId; }
  const std::string& User() const { return user; }
  const std::string& Database() const { return database; }
  uint8_t SkipCycles() const { return skipCycles; }
  const Capabilities& Caps() const { return caps_; }
  bool Encrypted() const { return clientExpect_ == ClientExpect::kEncrypted; }
  size_t PendingRequests() const { return pending_.size(); }
  // Whether statements carry query attributes (negotiated, or seen on this connection).
  bool QueryAttributesOn() const { return caps_.queryAttributes; }

 private:
  friend struct Decoder;  // the per-command steps, kept in their own files

  void resetSavedPointers();
  void softResetConnection();
  void resetConnection();
  void clearConnState();
  void clearConnection();
  void handleCommandRequest(MySQLProtocolCommand c);
  void Dump(const std::string& prefix, uint64_t id);
  // Whether the request's fields are still needed after its event is sent (kKeep) or may be handed to the
  // event (kRelease: the text, digest, tags and text producer are left empty).
  enum class RequestFields : uint8_t { kKeep, kRelease };
  void sendEventOneShot(RequestFields fields = RequestFields::kKeep);
  void sendEvent(QueryEventPtr ev);

  // Text queries (COM_QUERY, COM_STMT_PREPARE): false for a malformed request.
  bool handleQuery(const FramedPacket& p);
  // Takes a plain text statement without digesting it, when settings allow and the decoder needs nothing
  // of its digest; false leaves it to handleQuery's full path.
  bool deferQuery(std::string_view text);
  // A text statement was taken (digested or not): the request is complete, and the connection speaks the
  // plain protocol under some database and user.
  void queryTaken();
  // Responses.
  void updateCountersAndFlags(uint16_t warnings, uint16_t flags, uint64_t rows);

  // Framing and dispatch (conn_state.cc).
  template <typename OnPacket, typename Bulk>
  void feedDirection(TcpReader& in, bool fromClient, OnPacket&& onPacket, Bulk&& bulk);
  // Counts the rows at the front of server bytes while a result set streams (see CountWholeRows); returns
  // the bytes taken, 0 when the decoder is not between rows.
  size_t countRows(std::span<const uint8_t> data);
  void onClientPacket(const FramedPacket& p);
  void onServerPacket(const FramedPacket& p);
  void dispatchCommand(const FramedPacket& p);
  bool tryHandshakeResponse(const FramedPacket& p);
  bool tryGreeting(const FramedPacket& p);
  void markEncrypted();
  // Moves the per-request fields between the record and an exchange.
  void swapExchange(Exchange& e);
  // Queues the request just decoded, to be matched with its response.
  void queueExchange(ServerExpect expect);
  // Ends the exchange at the front: its event, then the next one.
  void finishFront();
  void flushPending();
  // A reader over one framed packet, for the steps that read a packet through the stream reader.
  TcpReader& packetReader(const FramedPacket& p);
  size_t serverKeepLimit() const;
  size_t clientKeepLimit() const;

  // Response steps (response.cc): true when the packet was used, false when it belongs to the next response.
  bool onResponsePacket(Exchange& ex, const FramedPacket& p);
  bool onResultPacket(Exchange& ex, const FramedPacket& p);
  bool onRowsPacket(Exchange& ex, const FramedPacket& p);
  // Query attributes in front of a COM_QUERY's text; the offset of the text in the payload.
  size_t queryTextOffset(const FramedPacket& p);
  // Logins and identity.
  void handleWelcomeHostBlocked(std::chrono::nanoseconds t, const std::string& client);
  bool handleSpeculativeInitDb(TcpReader& r);
  bool handleRealInitDb(TcpReader& r);
  // The server's OK or ERR that ends a login (`login`) or a COM_INIT_DB.
  bool handleInitDbResponse(TcpReader& r, bool login);
  bool handleChangeUser(TcpReader& r);
  void handleChangeUserResponse(TcpReader& r);
  // The login event's fields, and for a refused login the login-event signal.
  void reportLogin();
  // Prepared statements.
  Error handleExecute(TcpReader& r);
  Error handleBulkExecute(TcpReader& r);
  // A COM_STMT_PREPARE request was decoded: the store its executions learn the parameter count through.
  void notePrepareRequest();
  struct ExecutedStatement {
    const QueryDesc* tracked = nullptr;                                     // in the table
    std::optional<QueryDesc> pending;                                       // a prepare not answered yet
    std::optional<uint16_t> numParams;                                      // none until the prepare's answer tells
    const QueryDesc* get() const { return pending ? &*pending : tracked; }  // none: unknown
  };
  // The statement an execution names (the statement id, or the direct-execution id: the prepare sent last,
  // answered or not), made the most recently used one.
  ExecutedStatement statementForExecution(uint32_t stmtId);
  // An execution of a statement whose prepare was not seen.
  void runUnknownStatement(uint32_t stmtId);
  bool handleClose(TcpReader& r);
  // COM_STMT_SEND_LONG_DATA: the chunk is appended to its parameter's value, within the connection's bounds.
  void keepLongData(const FramedPacket& p);
  // Takes (or drops) what long data a statement id holds: an execution uses it once, a reset or close ends it.
  std::shared_ptr<const LongDataSet> takeLongData(uint32_t stmtId);
  Error handlePrepareResponse(TcpReader& r);
  // Adds a statement at the most recently used end, evicting the least recently used one when full.
  StmtInfo& trackStatement(uint32_t id, QueryDesc desc);

  uint64_t queryID = 0;
  uint32_t connectionId = 0;
  uint32_t connectionTs = 0;
  tcp::Offset decodeOffset;
  MySQLProtocolCommand command = CommandNone;
  MySQLTransactionState state = StateIdle;
  uint8_t skipCycles = 0;
  bool blacklist = false;
  bool eventSent = false;
  bool digestDeferred = false;              // the request's text is in queryDigest, still to be digested
  digest::SqlDigestFlags deferredFlags = 0;  // the flags in force when it was sent
  digest::SqlDigestFlags digestFlags = 0;
  MySQLProtocol protocol = ProtocolUnknown;
  MySQLHandshakeState handshakeState = HandshakeAwaitGreeting;
  MySQLDecodeState decodeState = DecodeStart;
  std::unique_ptr<RequestStrings> rq_ = std::make_unique<RequestStrings>();  // of the request being worked on
  std::string user, database, origin;
  std::function<std::string()> queryUncookedText;
  std::vector<digest::Tag> queryTags;
  uint64_t queryAffectedRows = 0;
  uint32_t queryWarnings = 0;
  uint16_t queryError = 0;
  uint16_t queryFlags = 0;
  std::chrono::nanoseconds requestTimestamp{0};
  std::chrono::nanoseconds responseTimestamp{0};
  std::chrono::nanoseconds completeTimestamp{0};
  std::shared_ptr<QueryEventQueue> Events;
  std::shared_ptr<std::atomic<uint64_t>> Decoded;  // counts the events sent, when present
  std::unique_ptr<std::map<uint32_t, StmtInfo>> preparedStmts;
  std::list<uint32_t> preparedStmtsUsage;
  std::shared_ptr<ParamTypeStore> preparingTypes;  // of the prepare request being decoded or answered
  uint32_t lastPreparedId = 0;                     // the statement id of the last answered prepare
  // Long data by statement id (tracked statements and the direct-execution id only). Its bytes are bounded
  // by the rebuild limit and its values by kMaxLongDataValues per connection.
  std::map<uint32_t, LongDataSet> longData_;
  size_t longDataBytes_ = 0;
  size_t longDataValues_ = 0;
  uint64_t queryRowsSent = 0;
  std::vector<QueryAttribute> queryAttributes;

  // Framing, capabilities and the requests awaiting their responses.
  Capabilities caps_;
  ClientExpect clientExpect_ = ClientExpect::kCommand;
  ExchangeQueue pending_;
  PacketFramer clientFramer_, serverFramer_;
  std::vector<uint8_t> zCarry_[2];  // compressed bytes not yet whole packets (client, server)
  std::vector<uint8_t> inflated_;   // unwrapped bytes of the current offer
  std::string digestBuf_;           // the statement text, normalised in place
  tcp::TcpStream packetStream_;     // one framed packet, for packetReader
  tcp::TcpReader packetReader_{packetStream_};
  std::chrono::nanoseconds currentTs_{0};  // capture time of the bytes being decoded
  bool serverLost_ = false;  // server bytes went missing: wait for the answer to a new request
  std::string client_;       // the client's address, for log lines
};

// The handler factory for the sniffer: one decoder per connection, all sending on `events` (and counting
// what they send in `decoded`, when given).
tcp::TcpConnectionHandlerFactory MySQLHandlerFactory(std::shared_ptr<QueryEventQueue> events,
                                                     std::shared_ptr<std::atomic<uint64_t>> decoded = nullptr);

}  // namespace qm::mysql
