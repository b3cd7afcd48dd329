// The record of one finished request, the interface through which analytics read it, and the process-wide
// settings that shape events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "digest/digest.h"
#include "runtime/agent_data.h"
#include "runtime/channel.h"
#include "runtime/error.h"

namespace re2 {
class RE2;
}

namespace qm::mysql {

class QueryEvent {
 public:
  // The record; filled once by the decoder, then handed over.
  bool blacklist = false;
  // The statement is still to be digested: `digest` holds its text, to be normalised with `deferredFlags`
  // by FinishDigest, which also sets `query`, `blacklist` and the leading tags.
  bool digestDeferred = false;
  digest::SqlDigestFlags deferredFlags = 0;
  uint64_t query = 0;
  std::string database, origin, user, action, verb;
  std::vector<digest::Tag> tags;
  std::function<std::string()> uncookedText;  // produces the text on demand, once
  std::string text;
  std::string digest;
  uint64_t affectedRows = 0;
  uint64_t rowsSent = 0;  // result-set rows the server sent
  // Query attributes sent with the statement whose name and value are text (never part of the digest).
  std::vector<std::pair<std::string, std::string>> attributes;
  uint32_t warnings = 0;
  uint32_t connectionId = 0;
  uint16_t errors = 0;
  uint16_t flags = 0;
  std::chrono::nanoseconds timestamp{0};  // capture time of the request since the Unix epoch
  std::chrono::nanoseconds duration{0};   // to the first byte of the answer
  std::chrono::nanoseconds complete{0};   // to the last byte of the whole answer; never below duration

  // The query-event interface.
  const std::string& Action() const { return action; }
  uint64_t AffectedRows() const { return affectedRows; }
  uint64_t RowsSent() const { return rowsSent; }
  bool BadIndexFlag() const { return flags & 0x0010; }
  std::string ConnectionId() const { return connectionId ? std::to_string(connectionId) : std::string(); }
  const std::string& Database() const { return database; }
  const std::string& Digest() const { return digest; }
  std::chrono::nanoseconds Duration() const { return duration; }
  // The time from the request to the last byte of its answer: the end of the last result set, or the final
  // OK or ERR of a multi-result, CALL or LOAD DATA exchange.
  std::chrono::nanoseconds Complete() const { return complete; }
  std::string Error() const { return errors ? std::to_string(errors) : std::string(); }
  bool IsBlacklisted() const { return blacklist; }
  bool IsCursorOp() const { return false; }
  bool NoIndexFlag() const { return flags & 0x0020; }
  const std::string& Origin() const { return origin; }
  uint64_t QueryID() const { return query; }
  bool SlowQueryFlag() const { return flags & 0x0800; }
  const std::vector<digest::Tag>& Tags() const { return tags; }
  // The text; a producer is asked once and dropped. Calls on one event must not overlap.
  const std::string& Text();
  bool TextIsEmpty() const { return !uncookedText && text.empty(); }
  std::chrono::nanoseconds Timestamp() const { return timestamp; }
  const std::string& User() const { return user; }
  const std::string& Verb() const { return verb; }
  uint32_t Warnings() const { return warnings; }
};
using QueryEventPtr = std::shared_ptr<QueryEvent>;
using QueryEventQueue = Channel<QueryEventPtr>;

// A fresh event, often one whose consumers are done with it. Events are made on the capture path and
// dropped on the analytics tasks; allocating each (and its text and digest) there and freeing it here cost
// more than decoding the statement, mostly in the allocator's locks between the threads. So the events
// made last are kept in a small ring; one that only the ring still holds is reset and handed out again,
// keeping the buffers of its strings (up to a bound). An event still in use elsewhere is never reused.
QueryEventPtr NewQueryEvent();

// Digests an event whose decoder left that to its consumer (see Settings::DeferDigests): the text in
// `digest` becomes the digest, and the id, the blacklist mark and the statement's tags (ahead of any the
// decoder added) follow from it. Nothing happens to an event already digested. The event's first consumer
// calls it once, before anyone else can read the event.
void FinishDigest(QueryEvent& ev);

using LoginEvent = uint8_t;
inline constexpr LoginEvent LoginBlocked = 0;
inline constexpr LoginEvent LoginFailed = 1;
inline constexpr LoginEvent LoginOtherError = 2;

using AnsiQuotesPolicyType = uint32_t;
inline constexpr AnsiQuotesPolicyType AnsiQuotesFalse = 0;
inline constexpr AnsiQuotesPolicyType AnsiQuotesAutoFalse = 1;
inline constexpr AnsiQuotesPolicyType AnsiQuotesAutoTrue = 2;
inline constexpr AnsiQuotesPolicyType AnsiQuotesTrue = 3;
// The option's words, in value order.
Result<AnsiQuotesPolicyType> ParseAnsiQuotesPolicy(std::string_view word);

// Process-wide settings, written at start-up before capture begins (the ANSI-quotes policy also later, by
// the sql_mode task, atomically).
struct Settings {
  std::shared_ptr<re2::RE2> BlacklistQueries;
  std::set<uint64_t> debugQueries;
  std::chrono::nanoseconds rtimeWarnThreshold = std::chrono::hours(1);
  bool CaptureQueryFulltext = false;
  digest::SqlDigestFlags BaseDigestFlags = 0;
  std::atomic<AnsiQuotesPolicyType> AnsiQuotesPolicy{AnsiQuotesAutoFalse};
  unsigned TagWithConnectionIdLevel = 0;
  // Told every refused login, from the decoders' threads concurrently and without waiting; may be empty.
  std::function<void(LoginEvent)> LoginEvents;
  uint32_t maxPreparedStmts = 500;       // statements tracked per connection (at least 1)
  uint32_t MaxExecutePayload = 4096;     // largest parameter payload captured for rebuilding
  uint32_t MaxStatementBytes = 1 << 20;  // leading bytes of a statement kept for its text and digest
  // Plain statements whose verb their leading word tells are passed on undigested, for the event consumer to
  // digest (FinishDigest): the normalising then runs beside the capture thread instead of on it. Only for
  // consumers that call FinishDigest on every event before reading it.
  bool DeferDigests = false;
  // Set for a live capture, which must never wait for its consumers (the kernel's buffer would overflow
  // instead): an event that finds the query-event queue full is dropped and counted here. Unset, the decoder
  // waits for room, and a capture file is read at the pace of its consumers.
  std::atomic<uint64_t>* DroppedEvents = nullptr;
  // Told the client address of each connection that switched to TLS (on the connection's task); may be empty.
  std::function<void(const std::string&)> OnEncryptedConnection;
};
Settings& settings();
// Back to the defaults (tests and tools).
void ResetSettings();

Error SetQueryBlacklistRegexp(const std::string& pattern);
void SetDebugQueries(const std::map<uint64_t, bool>& ids);

uint64_t GENERIC_LOGIN_QUERYID();
uint64_t UNKNOWN_PREPSTMT_QUERYID();

// Text helpers of statements.
std::string removeComments(std::string_view s);
std::string getDB(std::string_view stmt);
Result<digest::SqlDigestFlags> getSqlMode(std::string_view text);

// Applies what the sibling agent reports: the server's sql_mode (the ANSI-quotes policy) and connection
// information for the connection layer. Called from one task at a time (the link's reader of server
// variables); an invalid sql_mode is logged once until a valid one comes.
class SqlModeTracker {
 public:
  void Apply(const MetricAgentData& d);

 private:
  bool inError_ = false;
};

}  // namespace qm::mysql
