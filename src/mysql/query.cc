// Text queries and query events: the identity of a statement, "use" and sql_mode, and event production.
#include <re2/re2.h>

#include <algorithm>
#include <iterator>
#include <mutex>

#include "log/log.h"
#include "mysql/conn_state.h"
#include "runtime/held_sends.h"
#include "runtime/telemetry.h"

namespace qm::mysql {

const std::string& QueryEvent::Text() {
  if (uncookedText) {
    text = uncookedText();
    uncookedText = nullptr;
  }
  return text;
}

namespace {

// One ring per thread that makes events (the capture thread, or each worker of the pool): no lock between
// producers, and the consumers only ever drop their references.
class EventRecycler {
 public:
  QueryEventPtr Take() {
    QueryEventPtr& slot = ring_[next_];
    if (slot && slot.use_count() == 1) {
      advance();
      // The copy's increment orders the reset after everything its last consumer did with it.
      QueryEventPtr ev = slot;
      Reset(*ev);
      return ev;
    }
    if (slot && ring_.size() < kMaxSlots) {
      // Still held: more of this thread's events are in flight than the ring has slots. It grows by one
      // here, before the held one, rather than forget it and allocate for its slot again and again.
      ring_.insert(ring_.begin() + static_cast<ptrdiff_t>(next_), std::make_shared<QueryEvent>());
      QueryEventPtr ev = ring_[next_];
      advance();
      return ev;
    }
    slot = std::make_shared<QueryEvent>();
    advance();
    return slot;
  }

 private:
  void advance() { next_ = (next_ + 1) % ring_.size(); }

  // The ring starts with room for the events usually between a decoder and the end of the analytics tasks,
  // and grows to the most this thread has had in flight at once, up to the size of a full event queue: a
  // capture thread that runs ahead of the analytics by a queue's worth (as it does in bursts, or when
  // the statements are digested beside it) then still reuses every event, while a worker of the pool,
  // which makes a share of them, keeps a small ring.
  static constexpr size_t kFirstSlots = 256;
  static constexpr size_t kMaxSlots = 1024;
  // A string buffer larger than this (a long statement's text) is given back rather than kept.
  static constexpr size_t kKeepBytes = 1024;

  // Every field back to a new event's value, keeping the strings' buffers.
  static void Reset(QueryEvent& e) {
    // A field added to the event must be reset here too (and in the recycling test).
    static_assert(sizeof(QueryEvent) == 376, "reset every field of QueryEvent");
    for (std::string* t : {&e.database, &e.origin, &e.user, &e.action, &e.verb, &e.text, &e.digest}) {
      if (t->capacity() > kKeepBytes) {
        std::string().swap(*t);
      } else {
        t->clear();
      }
    }
    e.blacklist = e.digestDeferred = false;
    e.deferredFlags = 0;
    e.query = 0;
    e.tags.clear();
    e.uncookedText = nullptr;
    e.affectedRows = e.rowsSent = 0;
    e.attributes.clear();
    e.warnings = e.connectionId = 0;
    e.errors = e.flags = 0;
    e.timestamp = e.duration = e.complete = std::chrono::nanoseconds(0);
  }

  std::vector<QueryEventPtr> ring_ = std::vector<QueryEventPtr>(kFirstSlots);
  size_t next_ = 0;
};

}  // namespace

QueryEventPtr NewQueryEvent() {
  // A thread's ring goes with the thread; events still held elsewhere live on with their holders.
  thread_local EventRecycler recycler;
  return recycler.Take();
}

void FinishDigest(QueryEvent& ev) {
  if (!ev.digestDeferred) return;
  ev.digestDeferred = false;
  // Normalised in place: the digest is a prefix of the text it replaces.
  digest::DigestResult d = digest::CustomDigest(std::span<char>(ev.digest.data(), ev.digest.size()), ev.deferredFlags);
  ev.digest.resize(d.length);
  ev.query = digest::IDFromString(ev.digest);
  if (!d.tags.empty()) {
    ev.tags.insert(ev.tags.begin(), std::make_move_iterator(d.tags.begin()), std::make_move_iterator(d.tags.end()));
  }
  if (const auto& re = settings().BlacklistQueries) ev.blacklist = re2::RE2::PartialMatch(ev.digest, *re);
}

Result<AnsiQuotesPolicyType> ParseAnsiQuotesPolicy(std::string_view word) {
  if (word == "false") return AnsiQuotesFalse;
  if (word == "auto-false") return AnsiQuotesAutoFalse;
  if (word == "auto-true") return AnsiQuotesAutoTrue;
  if (word == "true") return AnsiQuotesTrue;
  return Error(fmt::format("invalid ansi-quotes policy {}", word));
}

Settings& settings() {
  static Settings s;
  return s;
}

void ResetSettings() {
  Settings& s = settings();
  s.BlacklistQueries.reset();
  s.debugQueries.clear();
  s.rtimeWarnThreshold = std::chrono::hours(1);
  s.CaptureQueryFulltext = false;
  s.BaseDigestFlags = 0;
  s.AnsiQuotesPolicy = AnsiQuotesAutoFalse;
  s.TagWithConnectionIdLevel = 0;
  s.LoginEvents = nullptr;
  s.maxPreparedStmts = 500;
  s.MaxExecutePayload = 4096;
  s.MaxStatementBytes = 1 << 20;
  s.DeferDigests = false;
  s.DroppedEvents = nullptr;
  s.OnEncryptedConnection = nullptr;
}

Error SetQueryBlacklistRegexp(const std::string& pattern) {
  auto re = std::make_shared<re2::RE2>(pattern, re2::RE2::Quiet);
  if (!re->ok()) {
    settings().BlacklistQueries.reset();
    return Error(re->error());
  }
  settings().BlacklistQueries = std::move(re);
  return {};
}

void SetDebugQueries(const std::map<uint64_t, bool>& ids) {
  for (const auto& [id, on] : ids) {
    if (!on) continue;
    settings().debugQueries.insert(id);
    log::Printf("SetDebugQueries {} ({:016x})", id, id);
  }
}

uint64_t GENERIC_LOGIN_QUERYID() {
  static const uint64_t id = digest::IDFromString("login");
  return id;
}
uint64_t UNKNOWN_PREPSTMT_QUERYID() {
  static const uint64_t id = digest::IDFromString("unknown prepared statement");
  return id;
}

namespace {

bool isSpace(unsigned char c) { return c <= 0x20; }
bool isUse(unsigned char c) { return c == 'u' || c == 'U' || c == 's' || c == 'S' || c == 'e' || c == 'E'; }
bool isSpaceOrSemicolon(unsigned char c) { return c <= 0x20 || c == ';' || c == '"' || c == '\'' || c == '`'; }
bool isSetUndesirable(unsigned char c) { return isSpaceOrSemicolon(c) || c == ':' || c == '=' || c == ','; }

template <typename Pred>
std::string_view TrimLeft(std::string_view s, Pred p) {
  while (!s.empty() && p(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  return s;
}
template <typename Pred>
std::string_view Trim(std::string_view s, Pred p) {
  s = TrimLeft(s, p);
  while (!s.empty() && p(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool IsAnsiMode(std::string_view m) {
  static const char* kModes[] = {"ansi_quotes", "ansi", "db2", "maxdb", "mssql", "oracle", "postgresql"};
  return std::any_of(std::begin(kModes), std::end(kModes), [&](const char* k) { return m == k; });
}

}  // namespace

std::string removeComments(std::string_view in) {
  std::string s(in);
  for (;;) {
    const size_t open = s.find("/*");
    const size_t close = s.find("*/");
    if (open == std::string::npos || close == std::string::npos || close < open) break;
    s.erase(open, close + 2 - open);
  }
  for (const char* marker : {"--", "#"}) {
    for (size_t at; (at = s.find(marker)) != std::string::npos;) {
      const size_t nl = s.find('\n', at);
      if (nl == std::string::npos) {
        s.resize(at);
      } else {
        s.erase(at, nl - at);
      }
    }
  }
  return s;
}

std::string getDB(std::string_view stmt) {
  const std::string clean = removeComments(stmt);
  std::string_view s = TrimLeft(std::string_view(clean), isSpace);
  s = TrimLeft(s, isUse);
  s = TrimLeft(s, isSpace);
  // The name ends at its closing quote, or unquoted at a blank or ';': "USE x; SELECT 1" names x.
  std::string_view name;
  if (!s.empty() && (s.front() == '`' || s.front() == '"' || s.front() == '\'')) {
    const size_t close = s.find(s.front(), 1);
    name = close == std::string_view::npos ? s.substr(1) : s.substr(1, close - 1);
  } else {
    size_t end = 0;
    while (end < s.size() && !isSpaceOrSemicolon(static_cast<unsigned char>(s[end]))) end++;
    name = s.substr(0, end);
  }
  if (!validDatabaseName(name)) return {};
  return std::string(name);
}

Result<digest::SqlDigestFlags> getSqlMode(std::string_view text) {
  std::string s = removeComments(text);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const size_t at = s.find("sql_mode");
  if (at == std::string::npos) return Error("no sql_mode in the statement");
  std::string_view rest = Trim(std::string_view(s).substr(at + 8), isSetUndesirable);
  digest::SqlDigestFlags result = 0;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t comma = rest.find(',', start);
    if (comma == std::string_view::npos) comma = rest.size();
    std::string_view piece = Trim(rest.substr(start, comma - start), [](unsigned char c) { return c == ' '; });
    start = comma + 1;
    if (piece.empty()) continue;
    for (unsigned char c : piece) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return Error("sql_mode is no list of modes");
    }
    if (IsAnsiMode(piece)) result = digest::kAnsiQuotes;
  }
  return result;
}

size_t MySQLConnectionState::queryTextOffset(Exchange& ex, const FramedPacket& p) {
  const std::span<const uint8_t> b = p.payload;
  if (!LooksLikeQueryAttributes(b)) {
    if (b.size() >= 2 && b[1] >= 0x20 && session_.caps.queryAttributes &&
        session_.caps.queryAttributesKnown == Known::kInferred) {
      session_.caps.queryAttributes = false;  // the guess was wrong: plain text
    }
    return 1;
  }
  size_t at = 1;
  if (ParseQueryAttributes(b, ex.queryAttributes, at) == Parsed::kMalformed) return 1;
  Capabilities& caps = session_.caps;
  caps.queryAttributes = true;
  if (caps.queryAttributesKnown == Known::kUnknown) caps.queryAttributesKnown = Known::kInferred;
  return at;
}

bool MySQLConnectionState::handleQuery(Exchange& ex, const FramedPacket& p) {
  if (p.length < 4 || p.payload.size() < 4) return false;
  ex.queryAttributes.clear();
  const size_t at = ex.command == COM_QUERY ? queryTextOffset(ex, p) : 1;
  const std::string_view text = AsText(p.payload.subspan(at));
  if (deferQuery(ex, text)) return true;
  ex.rq->queryText.assign(text);
  // Normalised in place in a buffer of the connection's own, so that no statement allocates.
  digestBuf_.assign(text);
  digest::DigestResult d =
      digest::CustomDigest(std::span<char>(digestBuf_.data(), digestBuf_.size()), session_.digestFlags);
  const std::string_view verb = d.verb;
  const bool okVerb = verb.size() > 3
                          ? std::all_of(verb.begin(), verb.end(), [](char c) { return c >= 'a' && c <= 'z'; })
                          : (verb == "set" || verb == "use" || verb == "get" || verb == "do" || verb == "xa");
  if (!okVerb) return false;
  if (verb == "use") {
    std::string db = getDB(ex.rq->queryText);
    if (db.empty()) {
      log::Debugf("error in mysql query: {} query malformed. Resulting db name: {}", ex.rq->queryText,
                  session_.database);
      return false;
    }
    ex.rq->changeDatabase = std::move(db);
  } else if (verb == "set") {
    const AnsiQuotesPolicyType policy = settings().AnsiQuotesPolicy.load();
    if ((policy == AnsiQuotesAutoFalse || policy == AnsiQuotesAutoTrue) &&
        d.text.find("sql_mode") != std::string_view::npos) {
      if (Result<digest::SqlDigestFlags> f = getSqlMode(ex.rq->queryText); f.Ok()) {
        session_.digestFlags = settings().BaseDigestFlags | *f;
      }
    }
  }
  if (ex.rq->queryAction == "prepare") ex.rq->preparingText = ex.rq->queryText;
  if (!settings().CaptureQueryFulltext) ex.rq->queryText.clear();
  ex.rq->queryVerb.assign(verb);
  ex.queryTags = std::move(d.tags);
  ex.queryID = digest::IDFromString(d.text);
  ex.rq->queryDigest.assign(d.text);
  if (const auto& re = settings().BlacklistQueries) ex.blacklist = re2::RE2::PartialMatch(ex.rq->queryDigest, *re);
  queryTaken();
  return true;
}

void MySQLConnectionState::queryTaken() {
  if (protocol == ProtocolUnknown) protocol = ProtocolPlain;
  if (session_.database.empty()) session_.database = kUnknownDatabase;
  if (session_.user.empty()) session_.user = kUnknownUser;
}

bool MySQLConnectionState::deferQuery(Exchange& ex, std::string_view text) {
  // Whatever the decoder itself needs of the digest is taken here: "use" and "set" change the connection,
  // a prepared statement's digest is kept for its executions, and debugged ids are looked for on the way.
  const Settings& s = settings();
  if (!s.DeferDigests || !s.debugQueries.empty() || ex.command != COM_QUERY) return false;
  std::string& verb = ex.rq->queryVerb;
  if (!digest::LeadingVerb(text, verb) || verb == "use" || verb == "set") return false;
  const bool okVerb = verb.size() > 3 || verb == "get" || verb == "do" || verb == "xa";
  if (!okVerb) return false;  // the full path turns it down the same way
  if (s.CaptureQueryFulltext) {
    ex.rq->queryText.assign(text);
  } else {
    ex.rq->queryText.clear();
  }
  ex.rq->queryDigest.assign(text);
  ex.digestDeferred = true;
  ex.deferredFlags = session_.digestFlags;
  ex.queryTags.clear();
  ex.queryID = 0;
  ex.blacklist = false;
  queryTaken();
  return true;
}

void MySQLConnectionState::sendEventOneShot(Exchange& ex, RequestFields fields) {
  // Not a request, no statement to report, or not seen from its start.
  if (ex.eventSent || ex.command == CommandNone || (ex.queryID == 0 && !ex.digestDeferred) ||
      ex.requestTimestamp.count() == 0) {
    return;
  }
  ex.eventSent = true;
  sendEvent(makeEvent(ex, fields));
}

QueryEventPtr MySQLConnectionState::makeEvent(Exchange& ex, RequestFields fields) {
  QueryEventPtr ev = NewQueryEvent();
  ev->blacklist = ex.blacklist;
  ev->query = ex.queryID;
  ev->digestDeferred = ex.digestDeferred;
  ev->deferredFlags = ex.deferredFlags;
  ev->database = session_.database;
  ev->origin = session_.origin;
  ev->user = session_.user;
  ev->action = ex.rq->queryAction;
  if (fields == RequestFields::kRelease) {
    // The request is done with: its text, digest and tags go to the event, and the event's emptied buffers
    // come back for the next request, so neither side allocates.
    ev->tags.swap(ex.queryTags);
    ev->uncookedText = std::move(ex.queryUncookedText);
    ex.queryUncookedText = nullptr;
    ev->text.swap(ex.rq->queryText);
    ev->digest.swap(ex.rq->queryDigest);
  } else {
    ev->tags = ex.queryTags;
    ev->uncookedText = ex.queryUncookedText;
    ev->text = ex.rq->queryText;
    ev->digest = ex.rq->queryDigest;
  }
  ev->affectedRows = ex.queryAffectedRows;
  ev->rowsSent = ex.queryRowsSent;
  if (!ex.queryAttributes.empty()) {
    ev->attributes.reserve(ex.queryAttributes.size());
    for (QueryAttribute& a : ex.queryAttributes) ev->attributes.emplace_back(std::move(a.name), std::move(a.value));
  }
  ev->warnings = ex.queryWarnings;
  ev->errors = ex.queryError;
  ev->flags = ex.queryFlags;
  ev->verb = ex.rq->queryAction == "prepare" ? "prepare" : ex.rq->queryVerb;
  ev->timestamp = ex.requestTimestamp;
  ev->duration = (ex.responseTimestamp.count() != 0 && ex.responseTimestamp > ex.requestTimestamp)
                     ? ex.responseTimestamp - ex.requestTimestamp
                     : std::chrono::nanoseconds(0);
  ev->complete = (ex.completeTimestamp.count() != 0 && ex.completeTimestamp > ex.requestTimestamp)
                     ? ex.completeTimestamp - ex.requestTimestamp
                     : std::chrono::nanoseconds(0);
  return ev;
}

void MySQLConnectionState::sendEvent(QueryEventPtr ev) {
  const unsigned level = settings().TagWithConnectionIdLevel;
  if (level == 1) {
    ev->tags.push_back({"CID", std::to_string(session_.connectionId)});
  } else if (level > 1) {
    const int64_t ns = std::max<int64_t>(0, ev->timestamp.count());
    ev->tags.push_back({"CID", telemetry::ScrubMetricNameComponent(fmt::format(
                                   "{}_{}_{}_{}", session_.connectionId, session_.origin, session_.connectionTs, ns))});
  }
  if (ev->action == "prepare") {
    ev->verb = "prepare";
    if (ev->duration.count() == 0) ev->duration = std::chrono::microseconds(1);
  }
  // Answers of one packet, and events without an answer, end where they begin.
  if (ev->complete < ev->duration) ev->complete = ev->duration;
  ev->connectionId = session_.connectionId;
  if (settings().debugQueries.contains(ev->query)) {
    Dump("DebugQuery:", *ev);
  } else if (ev->duration > settings().rtimeWarnThreshold) {
    FinishDigest(*ev);  // the id goes into the line
    Dump("warning rtime:", *ev);
  }
  // Held to the end of the capture task's buffer of packets (or the worker's batch) and sent in blocks.
  if (Decoded) Decoded->fetch_add(1, std::memory_order_relaxed);
  if (!Events) return;
  if (std::atomic<uint64_t>* dropped = settings().DroppedEvents) {
    TrySendOrHold(Events, std::move(ev), *dropped);
  } else {
    SendOrHold(Events, std::move(ev));
  }
}

void SqlModeTracker::Apply(const MetricAgentData& d) {
  switch (d.Type) {
    case kAgentDataVariable: {
      if (d.Name != "sql_mode") {
        log::Debugf("MetricAgentVariable [{}]=[{}]", d.Name, d.Value);
        break;
      }
      auto& policy = settings().AnsiQuotesPolicy;
      const AnsiQuotesPolicyType p = policy.load();
      if (p != AnsiQuotesAutoFalse && p != AnsiQuotesAutoTrue) break;
      Result<digest::SqlDigestFlags> f = getSqlMode("set sql_mode='" + d.Value + "'");
      if (!f.Ok()) {
        if (!inError_) {
          inError_ = true;
          log::Warn("invalid sql_mode from metrics:", d.Value);
        }
        break;
      }
      inError_ = false;
      if (p == AnsiQuotesAutoFalse && *f == digest::kAnsiQuotes) {
        policy.store(AnsiQuotesAutoTrue);
        log::Print("changed default ANSI_QUOTES to TRUE");
      } else if (p == AnsiQuotesAutoTrue && *f != digest::kAnsiQuotes) {
        policy.store(AnsiQuotesAutoFalse);
        log::Print("changed default ANSI_QUOTES to FALSE");
      }
      break;
    }
    case kAgentDataConninfo:
      tcp::TcpConnectionSniffer::MetricAgentConninfoHint(d);
      break;
    default:
      log::Debugf("MetricAgentData Type={} [{}]=[{}]", d.Type, d.Name, d.Value);
      break;
  }
}

}  // namespace qm::mysql
