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

#include "mysql/admin_messages.h"
#include "mysql/capabilities.h"
#include "mysql/commands.h"
#include "mysql/compressed.h"
#include "mysql/framing.h"
#include "mysql/login_messages.h"
#include "mysql/packet.h"
#include "mysql/prepared_messages.h"
#include "mysql/query_event.h"
#include "mysql/query_messages.h"
#include "mysql/replies.h"
#include "tcp/sniffer.h"

namespace qm::mysql {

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
std::function<std::string()> ProcessExecuteParams(std::span<const uint8_t> params, const std::string& text,
                                                  std::optional<uint16_t> numParams,
                                                  std::shared_ptr<ParamTypeStore> types, uint64_t queryId,
                                                  ExecuteLayout layout = {},
                                                  std::shared_ptr<const LongDataSet> longData = nullptr);
// The text producer of a bulk execution: its first row rebuilt into the text; `bytes` follow the bulk flags.
std::function<std::string()> BulkExecuteText(std::vector<uint8_t> bytes, const std::string& text,
                                             std::optional<uint16_t> numParams, std::shared_ptr<ParamTypeStore> types,
                                             uint64_t queryId, uint16_t bulkFlags);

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

// The strings of one request, behind one pointer so that a queue slot that grows moves them as one.
struct RequestStrings {
  std::string queryAction, queryVerb, queryText, queryDigest, preparingText, changeUser, changeDatabase;
  // Empties every string, keeping their capacity.
  void Clear();
};

// One request and the progress of its response: the only home of a request's fields, from its decoding to
// its event. The decoder keeps the requests whose responses have not ended in order.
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
  // The request turned out not to be one: nothing is reported for it.
  void Drop();
};

// What a connection knows beyond any one request: who is logged in where, what was negotiated, and the
// prepared statements.
struct Session {
  std::string user, database, origin;
  uint32_t connectionId = 0;
  uint32_t connectionTs = 0;  // capture time of the greeting, in seconds
  Capabilities caps;
  digest::SqlDigestFlags digestFlags = 0;
  std::unique_ptr<std::map<uint32_t, StmtInfo>> preparedStmts;
  std::list<uint32_t> preparedStmtsUsage;
  uint32_t lastPreparedId = 0;  // the statement id of the last answered prepare
  // Long data by statement id (tracked statements and the direct-execution id only). Its bytes are bounded
  // by the rebuild limit and its values by kMaxLongDataValues per connection.
  std::map<uint32_t, LongDataSet> longData;
  size_t longDataBytes = 0;
  size_t longDataValues = 0;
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
  // Takes back the exchange added last (a request that no answer follows).
  void pop_back() { count_--; }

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
  uint32_t ConnectionId() const { return session_.connectionId; }
  const std::string& User() const { return session_.user; }
  const std::string& Database() const { return session_.database; }
  const Capabilities& Caps() const { return session_.caps; }
  bool Encrypted() const { return clientExpect_ == ClientExpect::kEncrypted; }
  size_t PendingRequests() const { return pending_.size(); }
  // Whether statements carry query attributes (negotiated, or seen on this connection).
  bool QueryAttributesOn() const { return session_.caps.queryAttributes; }

 private:
  void clearConnState();
  void clearConnection();
  void handleCommandRequest(Exchange& ex, MySQLProtocolCommand c);
  void Dump(const std::string& prefix, const QueryEvent& ev);
  // Whether the request's fields are still needed after its event is sent (kKeep) or may be handed to the
  // event (kRelease: the text, digest, tags and text producer are left empty).
  enum class RequestFields : uint8_t { kKeep, kRelease };
  // The one builder of query events: a request and the session it ran in, in an event from the pool.
  QueryEventPtr makeEvent(Exchange& ex, RequestFields fields);
  // Sends the request's event once, when it is one to report.
  void sendEventOneShot(Exchange& ex, RequestFields fields = RequestFields::kKeep);
  void sendEvent(QueryEventPtr ev);

  // Text queries (COM_QUERY, COM_STMT_PREPARE): false for a malformed request.
  bool handleQuery(Exchange& ex, const FramedPacket& p);
  // Takes a plain text statement without digesting it, when settings allow and the decoder needs nothing
  // of its digest; false leaves it to handleQuery's full path.
  bool deferQuery(Exchange& ex, std::string_view text);
  // A text statement was taken (digested or not): the connection speaks the plain protocol under some
  // database and user.
  void queryTaken();

  // Framing and dispatch (conn_state.cc).
  template <typename OnPacket, typename Bulk>
  void feedDirection(TcpReader& in, bool fromClient, OnPacket&& onPacket, Bulk&& bulk);
  // Bytes of one direction to its framer, unwrapped first when the connection is (or may be) compressed.
  template <typename OnPacket, typename Bulk>
  void feedBytes(bool fromClient, std::span<const uint8_t> data, OnPacket& onPacket, Bulk& bulk);
  // Counts the rows at the front of server bytes while a result set streams (see CountWholeRows); returns
  // the bytes taken, 0 when the decoder is not between rows.
  size_t countRows(std::span<const uint8_t> data);
  void onClientPacket(const FramedPacket& p);
  void onServerPacket(const FramedPacket& p);
  void dispatchCommand(const FramedPacket& p);
  bool tryHandshakeResponse(const FramedPacket& p);
  bool tryGreeting(const FramedPacket& p);
  void markEncrypted();
  // A new request at the end of the queue.
  Exchange& beginRequest(MySQLProtocolCommand command, std::chrono::nanoseconds t);
  // The request just decoded (the last in the queue) now waits for its answer.
  void awaitAnswer(ServerExpect expect);
  // The request just decoded is answered by nothing: its event (if any) was sent; it leaves the queue.
  void noAnswer();
  // Ends the exchange at the front: its event, then the next one.
  void finishFront();
  void flushPending();
  size_t serverKeepLimit() const;
  size_t clientKeepLimit() const;

  // The request steps of dispatchCommand, one per kind of command.
  void onQueryRequest(Exchange& ex, const FramedPacket& p);
  void onChangeUserRequest(Exchange& ex, const FramedPacket& p);
  void onInitDbRequest(Exchange& ex, const FramedPacket& p);
  void onExecuteRequest(Exchange& ex, const FramedPacket& p);
  void onCloseRequest(Exchange& ex, const FramedPacket& p);
  void onUnansweredRequest(Exchange& ex, const FramedPacket& p);
  void onOtherRequest(Exchange& ex, const FramedPacket& p);

  // Response steps (response.cc): true when the packet was used, false when it belongs to the next response.
  bool onResponsePacket(Exchange& ex, const FramedPacket& p);
  bool onResultPacket(Exchange& ex, const FramedPacket& p);
  bool onColumnDefPacket(Exchange& ex, const FramedPacket& p);
  bool onColumnsEndPacket(Exchange& ex, const FramedPacket& p);
  bool onRowsPacket(Exchange& ex, const FramedPacket& p);
  bool onInfileResultPacket(Exchange& ex, const FramedPacket& p);
  bool onAuthResultPacket(Exchange& ex, const FramedPacket& p);
  bool onPrepareOkPacket(Exchange& ex, const FramedPacket& p);
  bool onPrepareDefsPacket(Exchange& ex);
  bool onPrepareDefsEndPacket(Exchange& ex, const FramedPacket& p, std::chrono::nanoseconds completeBefore);
  bool onFieldListPacket(Exchange& ex, const FramedPacket& p);
  bool onSinglePacket(Exchange& ex, const FramedPacket& p);
  // Query attributes in front of a COM_QUERY's text; the offset of the text in the payload.
  size_t queryTextOffset(Exchange& ex, const FramedPacket& p);
  // Logins and identity.
  void handleWelcomeHostBlocked(std::chrono::nanoseconds t);
  // The handshake response (or, for COM_INIT_DB, what reads as one): the user and database it asks for.
  bool handleSpeculativeInitDb(Exchange& ex, const FramedPacket& p);
  bool handleRealInitDb(Exchange& ex, const FramedPacket& p);
  // The server's OK or ERR that ends a login (`login`) or a COM_INIT_DB.
  bool handleInitDbResponse(Exchange& ex, std::span<const uint8_t> payload, bool login);
  bool handleChangeUser(Exchange& ex, const FramedPacket& p);
  void handleChangeUserResponse(Exchange& ex, std::span<const uint8_t> payload);
  // The login event's fields, and for a refused login the login-event signal.
  void reportLogin(Exchange& ex);
  // Prepared statements. False for a request that is not an execution (counted as malformed).
  static bool notAnExecution();
  bool handleExecute(Exchange& ex, const FramedPacket& p);
  bool handleBulkExecute(Exchange& ex, const FramedPacket& p);
  // A COM_STMT_PREPARE request was decoded: the store its executions learn the parameter count through.
  void notePrepareRequest(Exchange& ex);
  struct ExecutedStatement {
    const QueryDesc* tracked = nullptr;                                     // in the table
    std::optional<QueryDesc> pending;                                       // a prepare not answered yet
    std::optional<uint16_t> numParams;                                      // none until the prepare's answer tells
    const QueryDesc* get() const { return pending ? &*pending : tracked; }  // none: unknown
  };
  // The statement an execution names (the statement id, or the direct-execution id: the prepare sent last,
  // answered or not), made the most recently used one.
  ExecutedStatement statementForExecution(uint32_t stmtId);
  // What both kinds of execution (one row, or bulk) start with: the statement named, and the bytes after the
  // request's fixed fields, as many as were sent and those that were kept.
  struct Execution {
    ExecutedStatement statement;
    uint64_t sent = 0;
    std::span<const uint8_t> kept;
    bool capture = false;  // full texts are captured
    const QueryDesc* known() const { return statement.get(); }
  };
  Execution beginExecution(uint32_t stmtId, const FramedPacket& p, size_t fixedBytes);
  // The execution's fields from the statement it runs; false (and the unknown statement reported) when its
  // prepare was not seen.
  bool runStatement(Exchange& ex, uint32_t stmtId, const QueryDesc* known);
  // An execution of a statement whose prepare was not seen.
  void runUnknownStatement(Exchange& ex, uint32_t stmtId);
  bool handleClose(Exchange& ex, std::span<const uint8_t> payload);
  // COM_STMT_SEND_LONG_DATA: the chunk is appended to its parameter's value, within the connection's bounds.
  void keepLongData(const FramedPacket& p);
  // Takes (or drops) what long data a statement id holds: an execution uses it once, a reset or close ends it.
  std::shared_ptr<const LongDataSet> takeLongData(uint32_t stmtId);
  // The answer to a prepare: OK (whose fields are returned, the statement tracked) or ERR.
  Parsed handlePrepareResponse(Exchange& ex, std::span<const uint8_t> payload, PrepareOk& ok);
  // Adds a statement at the most recently used end, evicting the least recently used one when full.
  StmtInfo& trackStatement(uint32_t id, QueryDesc desc);

  Session session_;
  MySQLProtocol protocol = ProtocolUnknown;
  MySQLHandshakeState handshakeState = HandshakeAwaitGreeting;
  std::shared_ptr<QueryEventQueue> Events;
  std::shared_ptr<std::atomic<uint64_t>> Decoded;  // counts the events sent, when present

  // Framing and the requests awaiting their responses.
  ClientExpect clientExpect_ = ClientExpect::kCommand;
  ExchangeQueue pending_;
  PacketFramer clientFramer_, serverFramer_;
  std::vector<uint8_t> zCarry_[2];         // compressed bytes not yet whole packets (client, server)
  std::vector<uint8_t> inflated_;          // unwrapped bytes of the current offer
  std::string digestBuf_;                  // the statement text, normalised in place
  std::chrono::nanoseconds currentTs_{0};  // capture time of the bytes being decoded
  bool serverLost_ = false;                // server bytes went missing: wait for the answer to a new request
};

// The handler factory for the sniffer: one decoder per connection, all sending on `events` (and counting
// what they send in `decoded`, when given).
tcp::TcpConnectionHandlerFactory MySQLHandlerFactory(std::shared_ptr<QueryEventQueue> events,
                                                     std::shared_ptr<std::atomic<uint64_t>> decoded = nullptr);

}  // namespace qm::mysql
