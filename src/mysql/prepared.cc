// Prepared statements: the per-connection table of statement ids (bounded, least recently used evicted),
// executions reported in the family of their prepared text, and the lazily rebuilt text of an execution.
#include <charconv>
#include <cstring>

#include "log/log.h"
#include "mysql/conn_state.h"
#include "runtime/blind_spots.h"

namespace qm::mysql {

namespace {

constexpr const char* kUnknownDigest = "unknown prepared statement";

// Column types of the binary protocol (the low byte of a parameter type).
enum FieldType : uint8_t {
  kTypeDecimal = 0x00,
  kTypeTiny = 0x01,
  kTypeShort = 0x02,
  kTypeLong = 0x03,
  kTypeFloat = 0x04,
  kTypeDouble = 0x05,
  kTypeNull = 0x06,
  kTypeLongLong = 0x08,
  kTypeInt24 = 0x09,
  kTypeDateTime = 0x0C,
  kTypeYear = 0x0D,
  kTypeVarchar = 0x0F,
  kTypeBit = 0x10,
  kTypeNewDecimal = 0xF6,  // 0xF6 up to 0xFF: NEWDECIMAL, ENUM, SET, the BLOBs, VAR_STRING, STRING, GEOMETRY
};
// The flags byte sent with a type (high byte of the 16-bit parameter type): an unsigned integer.
constexpr uint16_t kParamUnsigned = 0x8000;
// More values than any statement can have (65535 parameters) plus generous room for attributes: a count
// beyond it is not a parameter block.
constexpr uint64_t kMaxParamsSent = 0x20000;
// COM_STMT_BULK_EXECUTE: the flag that says parameter types precede the rows, and the per-value indicators.
constexpr uint16_t kBulkSendTypes = 128;
enum BulkIndicator : uint8_t { kIndicatorNone = 0, kIndicatorNull = 1, kIndicatorDefault = 2, kIndicatorIgnore = 3 };
// Parameter values with long data a connection keeps at once; a value beyond them makes its execution's text
// unrebuildable instead of costing memory.
constexpr size_t kMaxLongDataValues = 64;

// Little-endian reads over copied bytes; false when they run out.
bool Take(std::span<const uint8_t> b, size_t& pos, size_t n, uint64_t& v) {
  if (b.size() - pos < n) return false;
  v = LeAt(b.data() + pos, n);
  pos += n;
  return true;
}

// A parameter's bytes end inside its value: the copied block is malformed (it is all there is).
Error ValueCutShort() { return Error("parameter value cut short"); }

std::string Hex(std::span<const uint8_t> b) {
  std::string out;
  for (uint8_t c : b) fmt::format_to(std::back_inserter(out), "{:02x}", c);
  return out;
}

std::string ValueText(const ParamValue& v) {
  switch (v.kind) {
    case ParamValue::Kind::kNull:
      return "NULL";
    case ParamValue::Kind::kString:
      if (v.sentBytes > v.str.size()) {
        return fmt::format("{} /* cut: {} of {} bytes */", escapeBytes(v.str), v.str.size(), v.sentBytes);
      }
      return escapeBytes(v.str);
    case ParamValue::Kind::kSigned:
      return std::to_string(v.i);
    case ParamValue::Kind::kUnsigned:
      return std::to_string(v.u);
    case ParamValue::Kind::kFloat:
      return FormatFloat(v.f, true);
    case ParamValue::Kind::kDouble:
      return FormatFloat(v.d, false);
    case ParamValue::Kind::kDefault:
      return "DEFAULT";
  }
  return {};
}

}  // namespace

std::string FormatFloat(double v, bool single) {
  char buf[64];
  std::to_chars_result r =
      single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
             : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  const size_t e = sci.find('e');
  if (e == std::string::npos) return sci;  // nan, inf
  const int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) return sci;
  r = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::fixed)
             : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::string escapeBytes(std::string_view bytes) {
  auto escapable = [](unsigned char c) {
    return c == 0x00 || c == 0x08 || c == 0x09 || c == 0x0A || c == 0x0D || c == '"' || c == '\'' || c == '\\';
  };
  for (unsigned char c : bytes) {
    if ((c < 0x20 || c > 0x7E) && !escapable(c)) {
      return "0x" + Hex({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    }
  }
  std::string out = "\"";
  for (unsigned char c : bytes) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x00:
        out += "\\0";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        out.push_back(static_cast<char>(c));
    }
  }
  out += "\"";
  return out;
}

Result<ParamValue> decodeParameter(uint16_t type, std::span<const uint8_t> b, size_t& pos) {
  const bool isUnsigned = type & kParamUnsigned;
  ParamValue v;
  uint64_t raw = 0;
  auto integer = [&](size_t n) -> Result<ParamValue> {
    if (!Take(b, pos, n, raw)) return ValueCutShort();
    if (isUnsigned) {
      v.kind = ParamValue::Kind::kUnsigned;
      v.u = raw;
    } else {
      v.kind = ParamValue::Kind::kSigned;
      const int shift = 64 - int(n) * 8;
      v.i = shift == 0 ? static_cast<int64_t>(raw) : (static_cast<int64_t>(raw << shift) >> shift);
    }
    return v;
  };
  const uint8_t fieldType = type & 0xFF;
  if (fieldType >= kTypeNewDecimal || fieldType == kTypeDecimal || fieldType == kTypeVarchar || fieldType == kTypeBit) {
    if (pos >= b.size()) return ValueCutShort();
    const uint8_t first = b[pos++];
    uint64_t len = first;
    if (first == 0xFB || first == 0xFF) return Error(fmt::format("invalid len prefix {}", first));
    if (first == 0xFC && !Take(b, pos, 2, len)) return ValueCutShort();
    if (first == 0xFD && !Take(b, pos, 3, len)) return ValueCutShort();
    if (first == 0xFE && !Take(b, pos, 8, len)) return ValueCutShort();
    if (len > b.size() - pos) return Error("could not read entire string");
    v.kind = ParamValue::Kind::kString;
    v.str.assign(reinterpret_cast<const char*>(b.data() + pos), static_cast<size_t>(len));
    pos += static_cast<size_t>(len);
    return v;
  }
  switch (fieldType) {
    case kTypeTiny:
      return integer(1);
    case kTypeShort:
    case kTypeYear:  // a YEAR travels as a 2-byte integer
      return integer(2);
    case kTypeLong:
    case kTypeInt24:  // an INT24 travels in 4 bytes, like a LONG, not in 3
      return integer(4);
    case kTypeLongLong:
      return integer(8);
    case kTypeFloat: {
      if (!Take(b, pos, 4, raw)) return ValueCutShort();
      const uint32_t bits = static_cast<uint32_t>(raw);
      std::memcpy(&v.f, &bits, 4);
      v.kind = ParamValue::Kind::kFloat;
      return v;
    }
    case kTypeDouble: {
      if (!Take(b, pos, 8, raw)) return ValueCutShort();
      std::memcpy(&v.d, &raw, 8);
      v.kind = ParamValue::Kind::kDouble;
      return v;
    }
    case kTypeNull:
      return v;
    case kTypeDateTime: {
      // A DATETIME is sent with as many bytes as its non-zero parts need: 0 (the zero value), 4 (a date),
      // 7 (with a time of day) or 11 (with microseconds, which are dropped).
      if (pos >= b.size()) return ValueCutShort();
      const uint8_t len = b[pos];
      if (len != 0 && len != 4 && len != 7 && len != 11) return Error("unsupported dt fmt");
      pos++;
      uint64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micro = 0;
      if (len >= 4 && (!Take(b, pos, 2, year) || !Take(b, pos, 1, month) || !Take(b, pos, 1, day))) {
        return ValueCutShort();
      }
      if (len >= 7 && (!Take(b, pos, 1, hour) || !Take(b, pos, 1, minute) || !Take(b, pos, 1, second))) {
        return ValueCutShort();
      }
      if (len == 11 && !Take(b, pos, 4, micro)) return ValueCutShort();
      v.kind = ParamValue::Kind::kString;
      v.str = fmt::format("{}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", year, month, day, hour, minute, second);
      return v;
    }
    default:
      return Error("unknown parameter type");
  }
}

std::string rebuildQuery(std::string_view text, const std::vector<ParamValue>& values, uint64_t queryId) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (pieces.size() < values.size()) {
    const size_t q = text.find('?', start);
    if (q == std::string_view::npos) break;
    pieces.push_back(text.substr(start, q - start));
    start = q + 1;
  }
  pieces.push_back(text.substr(start));
  if (pieces.size() != values.size() + 1) {
    if (queryId != 0) {
      log::Printf("rebuildQuery {} parameter mismatch: {} arguments and {} parameters!", queryId, pieces.size() - 1,
                  values.size());
    }
    return {};
  }
  std::string out;
  for (size_t i = 0; i < values.size(); i++) {
    out += pieces[i];
    out += ValueText(values[i]);
  }
  out += pieces.back();
  return out;
}

namespace {

// A length-encoded integer over copied bytes; false when it is cut off or not an integer.
bool TakeLenenc(std::span<const uint8_t> b, size_t& pos, uint64_t& v) {
  PayloadReader r(b.subspan(pos));
  if (!r.LenEnc(v)) return false;
  pos += r.Position();
  return true;
}

// The parameter count as far as the producer knows it: the caller's, or the one learnt from the prepare's
// answer (a direct execution is sent before that answer arrives).
std::optional<uint16_t> ParamCount(std::optional<uint16_t> given, const ParamTypeStore& store) {
  if (given) return given;
  std::lock_guard<std::mutex> g(store.mu);
  return store.numParams;
}

// Parameter types sent with an execution are kept for the statement's next executions, which may leave them
// out and use the last ones sent; false when none were ever sent for this many parameters.
bool KeepOrRecallTypes(ParamTypeStore& store, bool sent, uint16_t n, std::vector<uint16_t>& types) {
  std::lock_guard<std::mutex> g(store.mu);
  if (sent) {
    store.types = types;
    return true;
  }
  if (store.types.size() != n) return false;
  types = store.types;
  return true;
}

// Rebuilds an execution's text from its copied parameter bytes when first asked.
std::string RebuildFromParams(const std::vector<uint8_t>& bytes, const std::string& text, std::optional<uint16_t> count,
                              const std::shared_ptr<ParamTypeStore>& store, uint64_t qid, ExecuteLayout layout,
                              const LongDataSet* longData) {
  auto fail = [&](std::string_view step) {
    if (qid != 0) log::Printf("{} {}", step, qid);
    return std::string();
  };
  const std::optional<uint16_t> known = ParamCount(count, *store);
  if (!known) return fail("PEP unknown parameter count");
  const uint16_t n = *known;
  std::span<const uint8_t> b(bytes);
  size_t pos = 0;
  // With query attributes the client says how many values it sends: the statement's parameters, then the
  // named attributes (which are not part of the statement and are not decoded).
  uint64_t sent = n;
  if (layout.queryAttributes && (n > 0 || (layout.flags & kParameterCountAvailable))) {
    if (!TakeLenenc(b, pos, sent) || sent < n || sent > kMaxParamsSent) return fail("PEP parameter count");
  }
  if (n == 0) return rebuildQuery(text, {}, qid);
  const size_t bitmapLen = (size_t(sent) + 7) / 8;
  if (b.size() - pos < bitmapLen) return fail("PEP read nullBitmap");
  std::span<const uint8_t> bitmap = b.subspan(pos, bitmapLen);
  pos += bitmapLen;
  if (pos >= b.size() || b[pos] > 1) return fail("PEP newParamsBoundFlag");
  const bool bound = b[pos++] == 1;
  std::vector<uint16_t> types;
  if (bound) {
    types.reserve(n);
    for (uint64_t i = 0; i < sent; i++) {
      if (b.size() - pos < 2) {
        if (qid != 0) log::Printf("PEP decodeParameterType {} {}", qid, i);
        return {};
      }
      const uint16_t type = Le16At(b.data() + pos);
      pos += 2;
      uint64_t nameLen = 0;
      if (layout.queryAttributes && (!TakeLenenc(b, pos, nameLen) || nameLen > b.size() - pos)) {
        if (qid != 0) log::Printf("PEP decodeParameterName {} {}", qid, i);
        return {};
      }
      pos += static_cast<size_t>(nameLen);
      if (i < n) types.push_back(type);
    }
  }
  if (!KeepOrRecallTypes(*store, bound, n, types)) return fail("PEP missing param type");
  std::vector<ParamValue> values(n);
  for (uint16_t i = 0; i < n; i++) {
    // A value sent as long data is used whatever the bitmap says, and the execution carries no bytes for it.
    if (longData) {
      if (auto it = longData->params.find(i); it != longData->params.end()) {
        values[i].kind = ParamValue::Kind::kString;
        values[i].str = it->second.bytes;
        values[i].sentBytes = it->second.sent;
        continue;
      }
    }
    if (bitmap[i / 8] & (1u << (i % 8))) continue;  // NULL
    Result<ParamValue> v = decodeParameter(types[i], b, pos);
    if (!v.Ok()) {
      if (qid != 0) {
        log::Printf("PEP decodeParameter {} {} {} {} {} {}", qid, i, v.Err().Message(), types[i], Hex(bitmap),
                    fmt::join(types, ","));
      }
      return {};
    }
    values[i] = std::move(v).Value();
  }
  return rebuildQuery(text, values, qid);
}

// The first row of a bulk execution, rebuilt into the statement's text when first asked. The bytes follow
// the statement id and the bulk flags: the types when the flags say they are sent, then per row and
// parameter an indicator byte and, for a value, the value in the binary protocol's encoding.
std::string RebuildBulkFirstRow(const std::vector<uint8_t>& bytes, const std::string& text,
                                std::optional<uint16_t> count, const std::shared_ptr<ParamTypeStore>& store,
                                uint64_t qid, uint16_t bulkFlags) {
  auto fail = [&](std::string_view step) {
    if (qid != 0) log::Printf("{} {}", step, qid);
    return std::string();
  };
  const std::optional<uint16_t> known = ParamCount(count, *store);
  if (!known) return fail("BULK unknown parameter count");
  const uint16_t n = *known;
  if (n == 0) return text;
  std::span<const uint8_t> b(bytes);
  size_t pos = 0;
  std::vector<uint16_t> types;
  if (bulkFlags & kBulkSendTypes) {
    if (b.size() < size_t(n) * 2) return fail("BULK read types");
    types.reserve(n);
    for (uint16_t i = 0; i < n; i++, pos += 2) types.push_back(Le16At(b.data() + pos));
  }
  if (!KeepOrRecallTypes(*store, (bulkFlags & kBulkSendTypes) != 0, n, types)) return fail("BULK missing param type");
  std::vector<ParamValue> values(n);
  for (uint16_t i = 0; i < n; i++) {
    if (pos >= b.size()) return fail("BULK read indicator");
    switch (b[pos++]) {
      case kIndicatorNone: {
        Result<ParamValue> v = decodeParameter(types[i], b, pos);
        if (!v.Ok()) return fail("BULK decodeParameter");
        values[i] = std::move(v).Value();
        break;
      }
      case kIndicatorNull:
        break;
      case kIndicatorDefault:
      case kIndicatorIgnore:  // the column keeps its value: as close as a statement text can say it
        values[i].kind = ParamValue::Kind::kDefault;
        break;
      default:
        return fail("BULK indicator");
    }
  }
  return rebuildQuery(text, values, qid);
}

}  // namespace

std::function<std::string()> ProcessExecuteParams(std::span<const uint8_t> params, const std::string& text,
                                                  std::optional<uint16_t> numParams,
                                                  std::shared_ptr<ParamTypeStore> types, uint64_t queryId,
                                                  ExecuteLayout layout, std::shared_ptr<const LongDataSet> longData) {
  if (numParams && *numParams == 0) return [text] { return text; };
  if (params.empty()) return nullptr;
  if (longData && longData->incomplete) {
    if (queryId != 0) log::Printf("ProcessExecuteParams {} long data not kept", queryId);
    return nullptr;
  }
  return [bytes = std::vector<uint8_t>(params.begin(), params.end()), text, numParams, types = std::move(types),
          queryId, layout, longData = std::move(longData)] {
    return RebuildFromParams(bytes, text, numParams, types, queryId, layout, longData.get());
  };
}

std::function<std::string()> BulkExecuteText(std::vector<uint8_t> bytes, const std::string& text,
                                             std::optional<uint16_t> numParams, std::shared_ptr<ParamTypeStore> types,
                                             uint64_t queryId, uint16_t bulkFlags) {
  if (numParams && *numParams == 0) return [text] { return text; };
  return [bytes = std::move(bytes), text, numParams, types = std::move(types), queryId, bulkFlags] {
    return RebuildBulkFirstRow(bytes, text, numParams, types, queryId, bulkFlags);
  };
}

StmtInfo& MySQLConnectionState::trackStatement(uint32_t id, QueryDesc desc) {
  if (!session_.preparedStmts) session_.preparedStmts = std::make_unique<std::map<uint32_t, StmtInfo>>();
  if (auto it = session_.preparedStmts->find(id); it != session_.preparedStmts->end()) {
    session_.preparedStmtsUsage.splice(session_.preparedStmtsUsage.end(), session_.preparedStmtsUsage,
                                       it->second.usageNode);
    it->second.statement = std::move(desc);
    return it->second;
  }
  const uint32_t limit = std::max<uint32_t>(1, settings().maxPreparedStmts);
  while (session_.preparedStmtsUsage.size() >= limit) {
    const uint32_t victim = session_.preparedStmtsUsage.front();
    session_.preparedStmtsUsage.pop_front();
    auto it = session_.preparedStmts->find(victim);
    if (it != session_.preparedStmts->end()) {
      if (settings().debugQueries.contains(it->second.statement.ID)) {
        log::Printf("Debug handlePrepareResponse LRU {:016x} {}", it->second.statement.ID, victim);
      } else {
        log::Debug("dropping prepared statement", victim, "from map");
      }
      session_.preparedStmts->erase(it);
    }
    (void)takeLongData(victim);
  }
  session_.preparedStmtsUsage.push_back(id);
  StmtInfo& info = (*session_.preparedStmts)[id];
  info.statement = std::move(desc);
  info.usageNode = std::prev(session_.preparedStmtsUsage.end());
  return info;
}

Parsed MySQLConnectionState::handlePrepareResponse(Exchange& ex, std::span<const uint8_t> payload, PrepareOk& ok) {
  if (!payload.empty() && payload[0] == kErrHeader) {
    errPacket e;
    const Parsed parsed = ParseErr(payload, e);
    if (parsed == Parsed::kDone) ex.queryError = e.code;
    return parsed;
  }
  if (ParsePrepareOk(payload, ok) == Parsed::kMalformed) return Parsed::kMalformed;
  ex.queryWarnings = ok.warnings;
  if (ex.rq->preparingText.empty()) {
    ex.rq->queryDigest = kUnknownDigest;
    ex.queryID = UNKNOWN_PREPSTMT_QUERYID();
    ex.queryTags.clear();
    ex.blacklist = false;
  }
  ex.rq->queryAction = "prepare";
  QueryDesc desc;
  desc.ID = ex.queryID;
  desc.Verb = ex.rq->queryVerb;
  desc.Tags = ex.queryTags;
  desc.Text = ex.rq->preparingText;
  // The prepare request's store: a direct execution already decoded learns the parameter count through it.
  if (ex.preparingTypes) desc.ParamTypes = ex.preparingTypes;
  desc.NumParams = ok.params;
  {
    std::lock_guard<std::mutex> g(desc.ParamTypes->mu);
    desc.ParamTypes->numParams = ok.params;
  }
  trackStatement(ok.stmtId, std::move(desc));
  session_.lastPreparedId = ok.stmtId;
  return Parsed::kDone;
}

void MySQLConnectionState::notePrepareRequest(Exchange& ex) {
  // The statement's store travels with the prepare request: an execution sent before the prepare's answer
  // (a direct execution) rebuilds its text with the parameter count that answer brings.
  ex.preparingTypes = std::make_shared<ParamTypeStore>();
}

MySQLConnectionState::ExecutedStatement MySQLConnectionState::statementForExecution(uint32_t stmtId) {
  if (stmtId == kDirectExecutionId) {
    // "The statement prepared last": the last prepare sent, whether or not its answer has arrived.
    for (size_t i = pending_.size(); i-- > 0;) {
      const Exchange* it = &pending_.at(i);
      if (it->command != COM_STMT_PREPARE) continue;
      if (it->queryID == 0 || !it->preparingTypes) break;  // a malformed prepare: nothing to run
      QueryDesc d;
      d.ID = it->queryID;
      d.Verb = it->rq->queryVerb;
      d.Tags = it->queryTags;
      d.Text = it->rq->preparingText;
      d.ParamTypes = it->preparingTypes;
      return {nullptr, std::move(d), std::nullopt};
    }
    stmtId = session_.lastPreparedId;
  }
  if (session_.preparedStmts) {
    if (auto it = session_.preparedStmts->find(stmtId); it != session_.preparedStmts->end()) {
      session_.preparedStmtsUsage.splice(session_.preparedStmtsUsage.end(), session_.preparedStmtsUsage,
                                         it->second.usageNode);
      return {&it->second.statement, std::nullopt, it->second.statement.NumParams};
    }
  }
  return {};
}

void MySQLConnectionState::runUnknownStatement(Exchange& ex, uint32_t stmtId) {
  log::Debug("cxn", session_.connectionId, "running unknown prepared statement", stmtId);
  blindSpotCounters().unknownStatements.fetch_add(1, std::memory_order_relaxed);
  ex.rq->queryDigest = kUnknownDigest;
  ex.queryID = UNKNOWN_PREPSTMT_QUERYID();
  ex.rq->queryVerb = "unknown";
  ex.queryTags.clear();
  ex.rq->queryText.clear();
  if (session_.database.empty()) session_.database = kUnknownDatabase;
  if (session_.user.empty()) session_.user = kUnknownUser;
  // A direct execution names no statement id: nothing to track, and no prepare was missed under an id.
  if (stmtId == kDirectExecutionId) return;
  QueryDesc desc;
  desc.ID = UNKNOWN_PREPSTMT_QUERYID();
  desc.Verb = "unknown";
  trackStatement(stmtId, std::move(desc));
  // The missed prepare is reported as one of its own.
  Exchange prepare;
  prepare.command = COM_STMT_PREPARE;
  prepare.queryID = UNKNOWN_PREPSTMT_QUERYID();
  prepare.blacklist = ex.blacklist;
  prepare.rq->queryAction = "prepare";
  prepare.rq->queryVerb = "unknown";
  prepare.rq->queryDigest = kUnknownDigest;
  prepare.requestTimestamp = ex.requestTimestamp;
  sendEvent(makeEvent(prepare, RequestFields::kRelease));
}

MySQLConnectionState::Execution MySQLConnectionState::beginExecution(uint32_t stmtId, const FramedPacket& p,
                                                                     size_t fixedBytes) {
  Execution run;
  run.statement = statementForExecution(stmtId);
  run.sent = p.length - fixedBytes;
  run.kept = p.payload.subspan(fixedBytes);
  run.capture = settings().CaptureQueryFulltext;
  return run;
}

// An execution whose header the decoder cannot read (a cursor type or an iteration count no client sends)
// is left out, and counted: the server may still have run it.
bool MySQLConnectionState::notAnExecution() {
  blindSpotCounters().malformedPackets.fetch_add(1, std::memory_order_relaxed);
  return false;
}

bool MySQLConnectionState::handleExecute(Exchange& ex, const FramedPacket& p) {
  ExecuteRequest req;
  if (ParseExecute(p.payload, req) == Parsed::kMalformed) return notAnExecution();
  const Execution run = beginExecution(req.stmtId, p, kExecuteFixedBytes);
  const QueryDesc* known = run.known();
  const uint32_t maxPayload = settings().MaxExecutePayload;
  // The parameter block: all of it, unless the packet was kept only in part.
  bool haveParams = true;
  if (run.kept.size() < run.sent) {
    if (known && run.capture && run.sent <= maxPayload) return false;
    haveParams = false;
  }
  // The server uses the statement's long data for this execution and then forgets it.
  std::shared_ptr<const LongDataSet> longData = takeLongData(req.stmtId);
  if (!runStatement(ex, req.stmtId, known)) return true;
  const bool debug = settings().debugQueries.contains(ex.queryID);
  if (run.capture && run.sent <= maxPayload && haveParams) {
    ex.queryUncookedText =
        ProcessExecuteParams(run.kept, known->Text, run.statement.numParams, known->ParamTypes, ex.queryID,
                             {session_.caps.queryAttributes, req.flags}, std::move(longData));
    if (debug) {
      log::Printf("Debug handleExecute {:016x} params={} payload={} text={}", ex.queryID, known->NumParams, run.sent,
                  ex.queryUncookedText ? "(rebuilt on demand)" : "");
    }
  } else if (debug) {
    log::Printf("Debug handleExecute !rebuilt {:016x} capture={} payload={} max={}", ex.queryID, run.capture, run.sent,
                maxPayload);
  }
  return true;
}

bool MySQLConnectionState::handleBulkExecute(Exchange& ex, const FramedPacket& p) {
  BulkExecuteRequest req;
  if (ParseBulkExecute(p.payload, req) == Parsed::kMalformed) return notAnExecution();
  const Execution run = beginExecution(req.stmtId, p, kBulkFixedBytes);
  // Only the first row is rebuilt into the text: at most the rebuild limit of bytes is copied.
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(run.sent, settings().MaxExecutePayload));
  const QueryDesc* known = run.known();
  if (known && run.capture && run.kept.size() < keep) return false;
  (void)takeLongData(req.stmtId);  // any execution ends the statement's long data
  if (runStatement(ex, req.stmtId, known) && run.capture) {
    std::vector<uint8_t> bytes(run.kept.begin(), run.kept.begin() + static_cast<ptrdiff_t>(keep));
    ex.queryUncookedText = BulkExecuteText(std::move(bytes), known->Text, run.statement.numParams, known->ParamTypes,
                                           ex.queryID, req.flags);
  }
  return true;
}

bool MySQLConnectionState::runStatement(Exchange& ex, uint32_t stmtId, const QueryDesc* known) {
  if (protocol == ProtocolUnknown) protocol = ProtocolPlain;
  ex.rq->queryAction = "execute";
  if (!known) {
    runUnknownStatement(ex, stmtId);
    return false;
  }
  ex.queryID = known->ID;
  ex.rq->queryVerb = known->Verb;
  ex.queryTags = known->Tags;
  log::Debug("cxn", session_.connectionId, "running prepared statement", stmtId);
  return true;
}

void MySQLConnectionState::keepLongData(const FramedPacket& p) {
  const std::span<const uint8_t> b = p.payload;
  LongDataRequest req;
  if (ParseLongData(b, req) == Parsed::kMalformed) return;
  const uint32_t stmtId = req.stmtId;
  const uint16_t param = req.param;
  // Only statements that an execution can name are kept for, so the table stays as small as theirs.
  if (stmtId != kDirectExecutionId && (!session_.preparedStmts || !session_.preparedStmts->contains(stmtId))) return;
  LongDataSet& set = session_.longData[stmtId];
  if (set.incomplete) return;
  auto it = set.params.find(param);
  if (it == set.params.end()) {
    if (session_.longDataValues >= kMaxLongDataValues) {
      set.incomplete = true;
      return;
    }
    it = set.params.emplace(param, LongData{}).first;
    session_.longDataValues++;
  }
  LongData& value = it->second;
  // The bytes of the chunk that were captured (a large one may have been kept only in part), within what
  // the connection may hold; the rest is only counted, and the value reads as cut.
  const std::span<const uint8_t> data = b.subspan(kLongDataFixedBytes);
  const size_t limit = settings().MaxExecutePayload;
  const size_t room = limit > session_.longDataBytes ? limit - session_.longDataBytes : 0;
  const size_t take = std::min(room, value.bytes.size() == value.sent ? data.size() : size_t{0});
  value.bytes.append(reinterpret_cast<const char*>(data.data()), take);
  session_.longDataBytes += take;
  value.sent += p.length - kLongDataFixedBytes;
}

std::shared_ptr<const LongDataSet> MySQLConnectionState::takeLongData(uint32_t stmtId) {
  auto it = session_.longData.find(stmtId);
  if (it == session_.longData.end()) return nullptr;
  auto out = std::make_shared<LongDataSet>(std::move(it->second));
  session_.longData.erase(it);
  session_.longDataValues -= out->params.size();
  for (const auto& [param, value] : out->params) session_.longDataBytes -= value.bytes.size();
  return out;
}

bool MySQLConnectionState::handleClose(Exchange& ex, std::span<const uint8_t> payload) {
  ex.rq->queryAction = "close";
  uint32_t stmtId = 0;
  if (ParseStatementId(payload, stmtId) == Parsed::kMalformed) {
    log::Debug("COM_STMT_CLOSE: no statement id");
    return false;
  }
  if (protocol == ProtocolUnknown) protocol = ProtocolPlain;
  if (session_.preparedStmts) {
    if (auto it = session_.preparedStmts->find(stmtId); it != session_.preparedStmts->end()) {
      ex.queryID = it->second.statement.ID;
      ex.rq->queryAction = "close";
      ex.rq->queryVerb = "deallocate";
      ex.responseTimestamp = ex.requestTimestamp + std::chrono::microseconds(1);
      sendEvent(makeEvent(ex, RequestFields::kRelease));
      session_.preparedStmtsUsage.erase(it->second.usageNode);
      session_.preparedStmts->erase(it);
    }
  }
  (void)takeLongData(stmtId);
  log::Debug("cxn", session_.connectionId, "closing prepared statement", stmtId);
  return true;
}

}  // namespace qm::mysql
