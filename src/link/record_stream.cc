/*
 * Turns records into a self-describing byte stream and back. `RecordWriter` puts length-prefixed
 * messages into a string: a message with a negative type id defines a type, one with a positive id
 * carries a value, and a definition goes out once, ahead of the first value that needs it.
 * `RecordReader` collects the definitions it meets in `types_`, decodes each value into a generic
 * `Value` tree with their help, and the `FromValue` overloads copy that tree into the typed record
 * by field name. Both sides therefore keep state for one stream: its messages must arrive complete
 * and in the order written. Sizes, counts, nesting and decoded memory are checked against limits
 * before the reader relies on them.
 */
#include "link/record_stream.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>

#include "platform/process.h"

namespace qm::link {

// Values below 128 are one byte. Larger ones are a length byte holding 256 minus the byte count,
// then the value's bytes, highest first, without leading zeros. 300 is 0x012C, two bytes, so it
// becomes FE 01 2C.
void PutUint(std::string& out, uint64_t v) {
  if (v < 128) {
    out.push_back(static_cast<char>(v));
    return;
  }
  uint8_t be[8];
  int n = 0;
  // Collects the bytes lowest first, so they are written out in reverse below. A 64-bit value
  // gives at most eight, which keeps the length byte between 0xF8 and 0xFF and apart from the
  // one-byte values.
  for (uint64_t x = v; x; x >>= 8) be[n++] = static_cast<uint8_t>(x);
  out.push_back(static_cast<char>(256 - n));
  while (n) out.push_back(static_cast<char>(be[--n]));
}

// The sign goes into the lowest bit, so that small negative numbers stay short: 3 becomes 6, and
// -3 becomes ~(-3) = 2, shifted to 4, plus the sign bit, 5. Complementing instead of negating also
// covers the smallest int64, which has no positive counterpart.
void PutInt(std::string& out, int64_t v) {
  const uint64_t u = v < 0 ? (~static_cast<uint64_t>(v) << 1) | 1 : static_cast<uint64_t>(v) << 1;
  PutUint(out, u);
}

// Round numbers have their zero bytes at the low end of the double. Swapping the byte order moves
// these to the top, where `PutUint` drops them: 1.0 is 0x3FF0000000000000, swapped 0xF03F, and
// goes out as FE F0 3F instead of nine bytes.
void PutFloat(std::string& out, double v) { PutUint(out, __builtin_bswap64(std::bit_cast<uint64_t>(v))); }

void PutBytes(std::string& out, std::string_view v) {
  PutUint(out, v.size());
  out.append(v);
}

namespace {

// Field-by-field encoding of one record: only non-zero fields go out, each preceded by the distance from
// the previous field sent; a 0 byte ends the record.
class Fields {
 public:
  // Several `Fields` may write to the same buffer: a nested record gets its own object, with its
  // own count of distances, and its bytes land in the outer record as the value of the field just
  // announced. The inner one must be ended before the outer one goes on.
  explicit Fields(std::string& b) : b_(b) {}
  void Uint(int f, uint64_t v) {
    if (v) at(f), PutUint(b_, v);
  }
  void Int(int f, int64_t v) {
    if (v) at(f), PutInt(b_, v);
  }
  // Negative zero compares equal to 0, so it is left out too and reads back as plain 0.
  void Float(int f, double v) {
    if (v != 0) at(f), PutFloat(b_, v);
  }
  void Text(int f, std::string_view v) {
    if (!v.empty()) at(f), PutBytes(b_, v);
  }
  void Bool(int f, bool v) {
    if (v) at(f), PutUint(b_, 1);
  }
  // Announces field f; the caller must write its value right after. Fields must come in strictly
  // ascending order: a repeated one would give distance 0, which is the end marker, and a step
  // back would wrap to a huge number. Sending fields 0 and 3 gives the distances 1 and 3.
  void at(int f) {
    PutUint(b_, static_cast<uint64_t>(f - last_));
    last_ = f;
  }
  void End() { b_.push_back(0); }

 private:
  std::string& b_;
  // Starting at -1 makes the distance to field 0 come out as 1, never 0.
  int last_ = -1;
};

// A field of a predefined type carries the type's id directly and a null type pointer; `define`
// tells the two sorts of field apart by that pointer.
FieldDesc P(std::string name, int64_t id) { return {std::move(name), id, nullptr}; }
// Keeps a pointer to t, so t must live as long as the description; the function-local statics
// below do.
FieldDesc T(std::string name, const TypeDesc& t) { return {std::move(name), 0, &t}; }

// The place of an entry in the list is its field number on the wire and must match the numbers
// used in `RecordWriter::Write`: `KeyLen`, the eighth entry, is written as field 7. The writer
// also looks types up by address, so each description has to remain a single static object.
const TypeDesc& ExplainType() {
  static const TypeDesc t{
      TypeDesc::Kind::kStruct,
      "Explain",
      {P("Id", kTypeInt), P("SelectType", kTypeString), P("Table", kTypeString), P("Partitions", kTypeString),
       P("Type", kTypeString), P("PossibleKeys", kTypeString), P("Key", kTypeString), P("KeyLen", kTypeInt),
       P("Ref", kTypeString), P("Rows", kTypeInt), P("Filtered", kTypeFloat), P("Extra", kTypeString)},
      {}};
  return t;
}
const TypeDesc& QueryWarningType() {
  static const TypeDesc t{TypeDesc::Kind::kStruct,
                          "QueryWarning",
                          {P("Level", kTypeString), P("Code", kTypeInt), P("Message", kTypeString)},
                          {}};
  return t;
}
const TypeDesc& QueryWarningListType() {
  static const TypeDesc t{TypeDesc::Kind::kSlice, "[]QueryWarning", {}, T("", QueryWarningType())};
  return t;
}
const TypeDesc& ExplainErrorType() {
  static const TypeDesc t{
      TypeDesc::Kind::kStruct, "ExplainError", {P("Code", kTypeInt), P("Message", kTypeString)}, {}};
  return t;
}

}  // namespace

const TypeDesc& ObservationType() {
  static const TypeDesc t{TypeDesc::Kind::kStruct,
                          "Observation",
                          {P("Host", kTypeUint), P("Name", kTypeString), P("Value", kTypeFloat), P("Type", kTypeUint),
                           P("Timestamp", kTypeUint), P("Rate", kTypeFloat)},
                          {}};
  return t;
}
const TypeDesc& ObservationListType() {
  static const TypeDesc t{TypeDesc::Kind::kSlice, "[]Observation", {}, T("", ObservationType())};
  return t;
}
const TypeDesc& MetricAgentDataType() {
  static const TypeDesc t{TypeDesc::Kind::kStruct,
                          "MetricAgentData",
                          {P("Type", kTypeUint), P("Name", kTypeString), P("Value", kTypeString)},
                          {}};
  return t;
}
// `FromValue` finds the fields by these names, so a renamed entry would silently stay at its
// default there. Entries 11, 13 and 14 refer to other described types, whose definitions are sent
// along with this one.
const TypeDesc& QuerySampleType() {
  static const TypeDesc t{
      TypeDesc::Kind::kStruct,
      "QuerySample",
      {P("Query", kTypeUint), P("Database", kTypeString), P("User", kTypeString), P("Origin", kTypeString),
       P("Host", kTypeUint), P("Ts", kTypeUint), P("Latency", kTypeFloat), P("Text", kTypeBytes),
       P("Truncated", kTypeBool), P("SampleError", kTypeString), P("SampleWarnings", kTypeUint),
       T("Explain", ExplainType()), P("Plan", kTypeInterface), T("Warnings", QueryWarningListType()),
       T("ExplainError", ExplainErrorType()), P("ConnectionId", kTypeString)},
      {}};
  return t;
}

// ---- writer

void RecordWriter::assignIds(const TypeDesc& t, std::vector<const TypeDesc*>& order) {
  // Also ends the recursion for a type that is reached twice or contains itself, since the id is
  // stored before the fields are visited.
  if (ids_.contains(&t)) return;
  // An outer type is numbered before its parts. If `QuerySample` gets id n on a fresh writer,
  // `Explain` gets n+1, `[]QueryWarning` n+2, `QueryWarning` n+3 and `ExplainError` n+4.
  ids_[&t] = nextId_++;
  order.push_back(&t);
  if (t.kind == TypeDesc::Kind::kSlice) {
    if (t.elem.type) assignIds(*t.elem.type, order);
    return;
  }
  for (const auto& f : t.fields) {
    if (f.type) assignIds(*f.type, order);
  }
}

// The length has to precede the body, which is why messages are first built in a separate buffer.
void RecordWriter::appendMessage(std::string& out, const std::string& body) {
  PutUint(out, body.size());
  out += body;
}

// Returns the id of t and puts the definitions the stream has not had yet in front of the value.
// From the second call for a type on, `assignIds` finds nothing new, the list is empty and only
// the id lookup remains.
int64_t RecordWriter::define(const TypeDesc& t, std::string& out) {
  std::vector<const TypeDesc*> order;
  // All ids are given out before any body is written, because an outer definition names the ids of
  // types that are defined after it.
  assignIds(t, order);
  auto idOf = [&](const FieldDesc& f) { return f.type ? ids_.at(f.type) : f.predefined; };
  // Definitions go out outer type first, then the types its fields use.
  for (const TypeDesc* d : order) {
    if (sent_[d]) continue;
    sent_[d] = true;
    std::string body;
    const int64_t id = ids_.at(d);
    // The negative sign is what tells the reader that this message is a definition.
    PutInt(body, -id);
    Fields wire(body);
    // Writes the part that each kind of definition has as its field 0: a small record of the
    // type's name and id.
    auto common = [&](Fields& owner) {
      owner.at(0);
      Fields c(body);
      c.Text(0, d->name);
      c.Int(1, id);
      c.End();
    };
    if (d->kind == TypeDesc::Kind::kSlice) {
      // The field number states the kind of type: 1 for a slice here, 2 for a struct below.
      // `RecordReader::defineType` switches on the same numbers.
      wire.at(1);
      Fields slice(body);
      common(slice);
      slice.Int(1, idOf(d->elem));
      slice.End();
    } else {
      wire.at(2);
      Fields st(body);
      common(st);
      // An empty list counts as a zero value and is left out like any other.
      if (!d->fields.empty()) {
        st.at(1);
        PutUint(body, d->fields.size());
        for (const auto& f : d->fields) {
          Fields ft(body);
          ft.Text(0, f.name);
          ft.Int(1, idOf(f));
          ft.End();
        }
      }
      st.End();
    }
    wire.End();
    appendMessage(out, body);
  }
  return ids_.at(&t);
}

// Appends to `out` without clearing it. The caller must send what was appended even if it gives up
// the record: the definitions in it are marked as sent and will not be repeated on this stream.
void RecordWriter::Write(std::span<const telemetry::Observation> batch, std::string& out) {
  const int64_t id = define(ObservationListType(), out);
  body_.clear();
  PutInt(body_, id);
  body_.push_back(0);  // a value that is not a record is sent as field 0 of an implicit record
  // The count is written even when it is 0, so an empty batch is still a complete message and
  // reads back as an empty list.
  PutUint(body_, batch.size());
  for (const auto& o : batch) {
    Fields f(body_);
    f.Uint(0, o.Host);
    f.Text(1, o.Name);
    f.Float(2, o.Value);
    f.Uint(3, o.Type);
    f.Uint(4, o.Timestamp.v);
    f.Float(5, o.Rate);
    f.End();
  }
  appendMessage(out, body_);
}

void RecordWriter::Write(const MetricAgentData& d, std::string& out) {
  const int64_t id = define(MetricAgentDataType(), out);
  // Cleared only after `define` has put its own messages into `out`; the buffer's capacity is
  // reused from call to call.
  body_.clear();
  PutInt(body_, id);
  Fields f(body_);
  f.Uint(0, d.Type);
  f.Text(1, d.Name);
  f.Text(2, d.Value);
  f.End();
  appendMessage(out, body_);
}

// The numbers follow `QuerySampleType` and have to ascend, so a new field belongs at the end of
// both. Optional parts are skipped as a whole when absent.
void RecordWriter::Write(const api::QuerySample& s, std::string& out) {
  const int64_t id = define(QuerySampleType(), out);
  body_.clear();
  PutInt(body_, id);
  Fields f(body_);
  f.Uint(0, s.Query);
  f.Text(1, s.Database);
  f.Text(2, s.User);
  f.Text(3, s.Origin);
  f.Uint(4, s.Host);
  f.Uint(5, s.Ts);
  f.Float(6, s.Latency);
  f.Text(7, s.Text);
  f.Bool(8, s.Truncated);
  f.Text(9, s.SampleError);
  f.Uint(10, s.SampleWarnings);
  if (s.Explain) {
    const api::Explain& e = *s.Explain;
    // Announced with `at` rather than left out when empty: an `Explain` whose fields are all zero
    // still sends its number and an end marker, so the reader can tell it from a missing one.
    f.at(11);
    Fields x(body_);
    x.Int(0, e.Id);
    x.Text(1, e.SelectType);
    x.Text(2, e.Table);
    x.Text(3, e.Partitions);
    x.Text(4, e.Type);
    x.Text(5, e.PossibleKeys);
    x.Text(6, e.Key);
    x.Int(7, e.KeyLen);
    x.Text(8, e.Ref);
    x.Int(9, e.Rows);
    x.Float(10, e.Filtered);
    x.Text(11, e.Extra);
    x.End();
  }
  if (!s.PlanJson.empty()) {
    // A value of any type: the registered name of its concrete type (a string holding the plan's JSON),
    // the type id, then the value's length and the value sent as field 0 of an implicit record.
    f.at(12);
    PutBytes(body_, "string");
    PutInt(body_, kTypeString);
    // The leading zero byte is the field 0 mark of the implicit record. For the plan {} this
    // string holds 00 02 7B 7D, and `PutBytes` then puts its length, 04, in front.
    std::string v(1, '\0');
    PutBytes(v, s.PlanJson);
    PutBytes(body_, v);
  }
  if (!s.Warnings.empty()) {
    f.at(13);
    PutUint(body_, s.Warnings.size());
    for (const auto& w : s.Warnings) {
      Fields x(body_);
      x.Text(0, w.Level);
      x.Int(1, w.Code);
      x.Text(2, w.Message);
      x.End();
    }
  }
  if (s.ExplainError) {
    f.at(14);
    Fields x(body_);
    x.Int(0, s.ExplainError->Code);
    x.Text(1, s.ExplainError->Message);
    x.End();
  }
  f.Text(15, s.ConnectionId);
  f.End();
  appendMessage(out, body_);
}

// ---- reader

Result<size_t> BytesReader::Read(std::span<uint8_t> buf) {
  if (bytes_.empty()) return Error::Eof();
  const size_t n = std::min(buf.size(), bytes_.size());
  std::memcpy(buf.data(), bytes_.data(), n);
  bytes_.remove_prefix(n);
  return n;
}

// Linear search that returns the first match, or null when the field was not sent, which is also
// the case for a field the writer left out as zero. The pointer is good only as long as the value
// is neither changed nor destroyed.
const Value* Value::Field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

namespace {
Error Corrupt(std::string_view what) { return Error(fmt::format("record stream: {}", what)); }
// Bounds the recursion of `decode`, since type definitions come from the stream and may refer to
// themselves.
constexpr int kMaxDepth = 32;
constexpr size_t kMaxTypes = 4096;
}  // namespace

// Reads one message body from front to back. It holds a view, and so do the results of `Slice`:
// they must be copied before the body is reused for the next message. Each read checks what is
// left first, so a bad length ends in an error and not in a read past the message.
class RecordReader::Cursor {
 public:
  explicit Cursor(std::string_view b) : b_(b) {}
  size_t Remaining() const { return b_.size(); }
  Error Uint(uint64_t& v) {
    if (b_.empty()) return Corrupt("truncated value");
    const auto first = static_cast<uint8_t>(b_[0]);
    b_.remove_prefix(1);
    if (first < 128) {
      v = first;
      return {};
    }
    // The inverse of `PutUint`: FE gives 256 - 254 = 2 bytes, and 01 2C then yields 300. A first
    // byte from 0x80 to 0xF7 would claim more than eight bytes and is refused.
    const size_t n = 256 - first;
    if (n > 8) return Corrupt("invalid integer length");
    if (b_.size() < n) return Corrupt("truncated integer");
    v = 0;
    for (size_t i = 0; i < n; i++) v = (v << 8) | static_cast<uint8_t>(b_[i]);
    b_.remove_prefix(n);
    return {};
  }
  Error Int(int64_t& v) {
    uint64_t u = 0;
    if (Error e = Uint(u)) return e;
    // Undoes `PutInt`: 5 has its lowest bit set, 5 >> 1 is 2, and ~2 is -3.
    v = (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
    return {};
  }
  Error Float(double& v) {
    uint64_t u = 0;
    if (Error e = Uint(u)) return e;
    v = std::bit_cast<double>(__builtin_bswap64(u));
    return {};
  }
  Error Bytes(std::string& s) {
    std::string_view v;
    if (Error e = Slice(v)) return e;
    s.assign(v);
    return {};
  }
  Error Slice(std::string_view& v) {
    uint64_t n = 0;
    if (Error e = Uint(n)) return e;
    if (n > b_.size()) return Corrupt("length beyond the message");
    v = b_.substr(0, n);
    b_.remove_prefix(n);
    return {};
  }
  // Visits the fields of one record until its end marker; onField consumes the field's value.
  Error Walk(const std::function<Error(uint64_t)>& onField) {
    uint64_t field = std::numeric_limits<uint64_t>::max();  // -1: before the first field
    for (;;) {
      uint64_t delta = 0;
      if (Error e = Uint(delta)) return e;
      if (delta == 0) return {};
      if (delta > 1 << 20) return Corrupt("field number out of range");
      // The first addition wraps on purpose: the maximum plus a distance of 1 is field 0.
      field += delta;
      if (Error e = onField(field)) return e;
    }
  }

 private:
  std::string_view b_;
};

// Overwrites the buffer, so it may be called only when `pos_` has reached `end_`. A short read is
// fine; a read of zero bytes counts as the end of the stream. After a failure the buffer is empty
// and the next call reads again.
Error RecordReader::fill() {
  if (buf_.size() != 4096) buf_.resize(4096);
  pos_ = end_ = 0;
  auto n = in_.Read(buf_);
  if (!n.Ok()) return n.Err();
  if (*n == 0) return Error::Eof();
  end_ = *n;
  return {};
}

Error RecordReader::readByte(uint8_t& b) {
  if (pos_ == end_) {
    if (Error e = fill()) return e;
  }
  b = buf_[pos_++];
  return {};
}

// Reads the length byte by byte in the form `PutUint` writes, as it may be split across two reads,
// then the body. An end of stream is passed on as such only before the first byte; later it means
// a cut message and is reported as corrupt.
Error RecordReader::readMessage(std::string& body) {
  uint8_t first = 0;
  if (Error e = readByte(first)) return e;  // end of stream between messages
  uint64_t len = first;
  if (first >= 128) {
    const size_t n = 256 - first;
    if (n > 8) return Corrupt("invalid message length");
    len = 0;
    for (size_t i = 0; i < n; i++) {
      uint8_t b = 0;
      if (Error e = readByte(b)) return e.IsEof() ? Corrupt("unexpected end of stream") : e;
      len = (len << 8) | b;
    }
  }
  // Checked before any of the body is read. Zero is refused because a message holds at least a
  // type id.
  if (len == 0 || len > maxMessage_) return Corrupt(fmt::format("invalid message length {}", len));
  // The body grows with the bytes that arrive: a length alone reserves nothing.
  body.clear();
  while (body.size() < len) {
    if (pos_ == end_) {
      if (Error e = fill()) return e.IsEof() ? Corrupt("unexpected end of stream") : e;
    }
    // Takes no more than this message needs; the rest of the buffer stays for the next one.
    const size_t take = std::min<size_t>(end_ - pos_, len - body.size());
    body.append(reinterpret_cast<const char*>(buf_.data() + pos_), take);
    pos_ += take;
  }
  return {};
}

// Takes memory from the current message's budget, which `ReadValue` sets anew for each message. It
// is called ahead of large allocations, so that a small message cannot unfold into a huge tree.
Error RecordReader::charge(size_t bytes) {
  if (bytes > budget_) return Corrupt("message decodes to more than its memory budget");
  budget_ -= bytes;
  return {};
}

template <typename T>
Error RecordReader::grow(std::vector<T>& v) {
  // Must run before each element is added: it pays for new capacity before reserving it, so the
  // vector does not grow unpaid on its own. Capacity goes 4, 8, 16; the step from 4 to 8 charges
  // four more elements.
  if (v.size() < v.capacity()) return {};
  const size_t cap = std::max<size_t>(4, v.capacity() * 2);
  if (Error e = charge((cap - v.capacity()) * sizeof(T))) return e;
  v.reserve(cap);
  return {};
}

// Stores the definition under the id taken, already made positive, from the head of the message.
// It is built in `wt` and enters `types_` only after all checks have passed. The ids of element
// and field types are not looked up here, since those definitions may follow later; `decode`
// reports one that never came.
Error RecordReader::defineType(int64_t id, Cursor& c) {
  if (id < kFirstUserType) return Corrupt(fmt::format("type id {} is reserved", id));
  if (types_.contains(id)) return Corrupt(fmt::format("duplicate type id {}", id));
  if (types_.size() >= kMaxTypes) return Corrupt("too many types");
  WireType wt;
  auto common = [&](Cursor& cc) {
    return cc.Walk([&](uint64_t f) -> Error {
      // The id repeated inside the body is consumed to keep the cursor in step and then dropped.
      int64_t ignored = 0;
      switch (f) {
        case 0:
          return cc.Bytes(wt.name);
        case 1:
          return cc.Int(ignored);
        default:
          return Corrupt("unknown field in a type definition");
      }
    });
  };
  bool seen = false;
  // The outer record has a single field, whose number gives the kind of type.
  Error e = c.Walk([&](uint64_t member) -> Error {
    if (seen) return Corrupt("type definition with two kinds");
    seen = true;
    switch (member) {
      case 0:
        wt.kind = WireType::Kind::kArray;
        return c.Walk([&](uint64_t f) -> Error {
          switch (f) {
            case 0:
              return common(c);
            case 1:
              return c.Int(wt.elem);
            case 2:
              return c.Int(wt.len);
            default:
              return Corrupt("unknown field in a type definition");
          }
        });
      case 1:
        wt.kind = WireType::Kind::kSlice;
        return c.Walk([&](uint64_t f) -> Error {
          switch (f) {
            case 0:
              return common(c);
            case 1:
              return c.Int(wt.elem);
            default:
              return Corrupt("unknown field in a type definition");
          }
        });
      case 2:
        wt.kind = WireType::Kind::kStruct;
        return c.Walk([&](uint64_t f) -> Error {
          switch (f) {
            case 0:
              return common(c);
            case 1: {
              uint64_t n = 0;
              if (Error e2 = c.Uint(n)) return e2;
              // Each field definition takes at least its end marker, one byte, so a larger count
              // cannot be true.
              if (n > c.Remaining()) return Corrupt("field count beyond the message");
              for (uint64_t i = 0; i < n; i++) {
                std::pair<std::string, int64_t> field;
                Error e3 = c.Walk([&](uint64_t g) -> Error {
                  switch (g) {
                    case 0:
                      return c.Bytes(field.first);
                    case 1:
                      return c.Int(field.second);
                    default:
                      return Corrupt("unknown field in a field definition");
                  }
                });
                if (e3) return e3;
                if (Error e4 = grow(wt.fields)) return e4;
                wt.fields.push_back(std::move(field));
              }
              return {};
            }
            default:
              return Corrupt("unknown field in a type definition");
          }
        });
      case 3:
        wt.kind = WireType::Kind::kMap;
        return c.Walk([&](uint64_t f) -> Error {
          switch (f) {
            case 0:
              return common(c);
            case 1:
              return c.Int(wt.key);
            case 2:
              return c.Int(wt.elem);
            default:
              return Corrupt("unknown field in a type definition");
          }
        });
      case 4:
      case 5:
      case 6:
        // Types with their own binary or text form travel as byte strings.
        wt.kind = WireType::Kind::kExternal;
        return c.Walk(
            [&](uint64_t f) -> Error { return f == 0 ? common(c) : Corrupt("unknown field in a type definition"); });
      default:
        return Corrupt("unknown kind of type definition");
    }
  });
  if (e) return e;
  if (!seen) return Corrupt("empty type definition");
  if (c.Remaining() != 0) return Corrupt("extra data after a type definition");
  // Definitions stay for the life of the reader, so their size adds up across messages, unlike the
  // budget, which starts afresh with each one.
  typeBytes_ += sizeof(WireType) + wt.name.size();
  for (const auto& f : wt.fields) typeBytes_ += sizeof(f) + f.first.size();
  if (typeBytes_ > kMaxTypeBytes) return Corrupt("type definitions too large");
  types_.emplace(id, std::move(wt));
  return {};
}

// Adds only the fields that were sent, each with its name from the definition; zero values left
// out by the writer do not appear in the result.
Error RecordReader::decodeStruct(const WireType& t, Cursor& c, Value& out, int depth) {
  out.kind = Value::Kind::kStruct;
  return c.Walk([&](uint64_t f) -> Error {
    if (f >= t.fields.size()) return Corrupt("field number beyond the record's definition");
    if (Error e = grow(out.fields)) return e;
    // This reference stays valid during the nested decode, which works inside `field.value` and
    // does not touch `out.fields`; the next `grow` may move the elements.
    NamedValue& field = out.fields.emplace_back();
    field.name = t.fields[f].first;
    if (Error e = charge(field.name.size())) return e;
    return decode(t.fields[f].second, c, field.value, depth + 1);
  });
}

// Decodes one value of type `id` at the cursor: predefined types directly, others through their
// definition in `types_`. The definition is used by reference, which holds because new types are
// added only between values.
Error RecordReader::decode(int64_t id, Cursor& c, Value& out, int depth) {
  if (depth > kMaxDepth) return Corrupt("records nested too deeply");
  switch (id) {
    case kTypeBool:
      out.kind = Value::Kind::kBool;
      return c.Uint(out.u);
    case kTypeInt:
      out.kind = Value::Kind::kInt;
      return c.Int(out.i);
    case kTypeUint:
      out.kind = Value::Kind::kUint;
      return c.Uint(out.u);
    case kTypeFloat:
      out.kind = Value::Kind::kFloat;
      return c.Float(out.f);
    case kTypeBytes:
    case kTypeString: {
      out.kind = id == kTypeBytes ? Value::Kind::kBytes : Value::Kind::kString;
      std::string_view v;
      if (Error e = c.Slice(v)) return e;
      if (Error e = charge(v.size())) return e;
      out.s.assign(v);
      return {};
    }
    case kTypeComplex:
      out.kind = Value::Kind::kComplex;
      if (Error e = c.Float(out.f)) return e;
      return c.Float(out.imag);
    case kTypeInterface: {
      out.kind = Value::Kind::kInterface;
      std::string_view name;
      if (Error e = c.Slice(name)) return e;
      // `inner` stays null here, so users of the value have to test it.
      if (name.empty()) return {};  // no value
      if (Error e = charge(name.size() + sizeof(Value))) return e;
      out.s.assign(name);
      int64_t concrete = 0;
      if (Error e = c.Int(concrete)) return e;
      if (concrete <= 0) return Corrupt("values of any type with types defined inline are not supported");
      std::string_view bytes;
      if (Error e = c.Slice(bytes)) return e;
      // A cursor of its own confines the nested value to its stated length, so a malformed one
      // cannot read into the fields that follow.
      Cursor inner(bytes);
      out.inner = std::make_unique<Value>();
      auto it = types_.find(concrete);
      // A struct starts with its field distances at once, while other types have a zero byte in
      // front, the same rule as in `decodeTop`.
      if (it != types_.end() && it->second.kind == WireType::Kind::kStruct) {
        return decodeStruct(it->second, inner, *out.inner, depth + 1);
      }
      uint64_t zero = 0;
      if (Error e = inner.Uint(zero)) return e;
      if (zero != 0) return Corrupt("malformed value of any type");
      return decode(concrete, inner, *out.inner, depth + 1);
    }
    default:
      break;
  }
  auto it = types_.find(id);
  if (it == types_.end()) return Corrupt(fmt::format("unknown type id {}", id));
  const WireType& t = it->second;
  switch (t.kind) {
    case WireType::Kind::kStruct:
      return decodeStruct(t, c, out, depth);
    case WireType::Kind::kExternal: {
      out.kind = Value::Kind::kBytes;
      std::string_view v;
      if (Error e = c.Slice(v)) return e;
      if (Error e = charge(v.size())) return e;
      out.s.assign(v);
      return {};
    }
    case WireType::Kind::kArray:
    case WireType::Kind::kSlice:
    case WireType::Kind::kMap: {
      uint64_t n = 0;
      if (Error e = c.Uint(n)) return e;
      // Every element takes at least one byte, so a count beyond the message is corrupt.
      if (n > c.Remaining()) return Corrupt("element count beyond the message");
      // A negative length from the definition turns into a huge number in the cast and cannot
      // match, as n is at most the bytes left.
      if (t.kind == WireType::Kind::kArray && n != static_cast<uint64_t>(t.len))
        return Corrupt("array length mismatch");
      out.kind = t.kind == WireType::Kind::kMap ? Value::Kind::kMap : Value::Kind::kList;
      // Storage grows with the elements decoded and is paid from the budget; the count on the wire reserves
      // nothing.
      for (uint64_t i = 0; i < n; i++) {
        // A map is kept flat, key and value in turn: n = 2 gives four items, with the keys at the
        // even positions.
        if (t.kind == WireType::Kind::kMap) {
          if (Error e = grow(out.items)) return e;
          if (Error e = decode(t.key, c, out.items.emplace_back(), depth + 1)) return e;
        }
        if (Error e = grow(out.items)) return e;
        if (Error e = decode(t.elem, c, out.items.emplace_back(), depth + 1)) return e;
      }
      return {};
    }
  }
  return Corrupt("unknown type kind");
}

// A struct follows its type id directly. For other types the writer puts a zero byte between,
// which is checked and skipped here.
Error RecordReader::decodeTop(int64_t id, Cursor& c, Value& out) {
  auto it = types_.find(id);
  if (it != types_.end() && it->second.kind == WireType::Kind::kStruct) return decodeStruct(it->second, c, out, 0);
  uint64_t zero = 0;
  if (Error e = c.Uint(zero)) return e;
  if (zero != 0) return Corrupt("malformed top-level value");
  return decode(id, c, out, 0);
}

// Returns the next value, taking in the definitions that come before it on the way. The end of the
// stream is returned as an error, like any failure.
Result<Value> RecordReader::ReadValue() {
  std::string body;
  for (;;) {
    if (Error e = readMessage(body)) return e;
    largest_ = std::max(largest_, body.size());
    // The allowance grows with the message, from a fixed floor up to `maxDecoded_`, so short
    // messages get little memory to decode into.
    budget_ = std::min(maxDecoded_, kDecodedFloor + kDecodedPerByte * body.size());
    Cursor c(body);
    int64_t id = 0;
    if (Error e = c.Int(id)) return e;
    if (id < 0) {
      // This number has no positive counterpart, so negating it below would overflow.
      if (id == std::numeric_limits<int64_t>::min()) return Corrupt("invalid type id");
      if (Error e = defineType(-id, c)) return e;
      continue;
    }
    if (id == 0) return Corrupt("type id 0");
    Value v;
    if (Error e = charge(sizeof(Value))) return e;
    if (Error e = decodeTop(id, c, v)) return e;
    return v;
  }
}

namespace {

// Accepts a signed value too if it is not negative, so a sender may declare the field either way.
// The limit lets callers narrow the result without cutting bits.
Error GetUint(const Value& v, uint64_t max, uint64_t& out, std::string_view name) {
  if (v.kind == Value::Kind::kUint) {
    out = v.u;
  } else if (v.kind == Value::Kind::kInt && v.i >= 0) {
    out = static_cast<uint64_t>(v.i);
  } else {
    return Corrupt(fmt::format("field {} is not an unsigned integer", name));
  }
  if (out > max) return Corrupt(fmt::format("field {} out of range", name));
  return {};
}
Error GetInt(const Value& v, int64_t& out, std::string_view name) {
  if (v.kind == Value::Kind::kInt) {
    out = v.i;
  } else if (v.kind == Value::Kind::kUint && v.u <= uint64_t(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.u);
  } else {
    return Corrupt(fmt::format("field {} is not an integer", name));
  }
  return {};
}
// Text may arrive as a string or as bytes; this agent itself sends `Text` as bytes and the other
// text fields as strings.
Error GetText(const Value& v, std::string& out, std::string_view name) {
  if (v.kind != Value::Kind::kString && v.kind != Value::Kind::kBytes) {
    return Corrupt(fmt::format("field {} is not text", name));
  }
  out = v.s;
  return {};
}
Error GetFloat(const Value& v, double& out, std::string_view name) {
  if (v.kind != Value::Kind::kFloat) return Corrupt(fmt::format("field {} is not a float", name));
  out = v.f;
  return {};
}
Error GetBool(const Value& v, bool& out, std::string_view name) {
  if (v.kind != Value::Kind::kBool) return Corrupt(fmt::format("field {} is not a bool", name));
  out = v.u != 0;
  return {};
}
Error NeedStruct(const Value& v) { return v.kind == Value::Kind::kStruct ? Error() : Corrupt("value is not a record"); }

// Calls the handler for each field sent; fields with names the record does not know are skipped.
template <typename Fn>
Error EachField(const Value& v, Fn&& fn) {
  if (Error e = NeedStruct(v)) return e;
  for (const auto& f : v.fields) {
    if (Error e = fn(f.name, f.value)) return e;
  }
  return {};
}

}  // namespace

Error FromValue(const Value& v, MetricAgentData& out) {
  // Starting from defaults gives fields that were not sent their zero value, which is what leaving
  // them out means. After an error, `out` may be partly filled.
  out = {};
  return EachField(v, [&](const std::string& n, const Value& f) -> Error {
    uint64_t u = 0;
    if (n == "Type") {
      if (Error e = GetUint(f, 255, u, n)) return e;
      out.Type = static_cast<qm::MetricAgentDataType>(u);
    } else if (n == "Name") {
      return GetText(f, out.Name, n);
    } else if (n == "Value") {
      return GetText(f, out.Value, n);
    }
    return {};
  });
}

Error FromValue(const Value& v, api::QuerySample& out) {
  out = {};
  return EachField(v, [&](const std::string& n, const Value& f) -> Error {
    uint64_t u = 0;
    double d = 0;
    if (n == "Query") return GetUint(f, UINT64_MAX, out.Query, n);
    if (n == "Database") return GetText(f, out.Database, n);
    if (n == "User") return GetText(f, out.User, n);
    if (n == "Origin") return GetText(f, out.Origin, n);
    if (n == "Host") return GetUint(f, UINT64_MAX, out.Host, n);
    if (n == "Ts") {
      if (Error e = GetUint(f, UINT32_MAX, u, n)) return e;
      out.Ts = static_cast<uint32_t>(u);
    } else if (n == "Latency") {
      return GetFloat(f, out.Latency, n);
    } else if (n == "Text") {
      return GetText(f, out.Text, n);
    } else if (n == "Truncated") {
      return GetBool(f, out.Truncated, n);
    } else if (n == "SampleError") {
      return GetText(f, out.SampleError, n);
    } else if (n == "SampleWarnings") {
      if (Error e = GetUint(f, UINT32_MAX, u, n)) return e;
      out.SampleWarnings = static_cast<uint32_t>(u);
    } else if (n == "Explain") {
      // Filled aside and assigned only after it was read without error. Even an `Explain` without
      // any fields sets the optional, matching what the writer sends.
      api::Explain x;
      Error e = EachField(f, [&](const std::string& m, const Value& g) -> Error {
        if (m == "Id") return GetInt(g, x.Id, m);
        if (m == "SelectType") return GetText(g, x.SelectType, m);
        if (m == "Table") return GetText(g, x.Table, m);
        if (m == "Partitions") return GetText(g, x.Partitions, m);
        if (m == "Type") return GetText(g, x.Type, m);
        if (m == "PossibleKeys") return GetText(g, x.PossibleKeys, m);
        if (m == "Key") return GetText(g, x.Key, m);
        if (m == "KeyLen") return GetInt(g, x.KeyLen, m);
        if (m == "Ref") return GetText(g, x.Ref, m);
        if (m == "Rows") return GetInt(g, x.Rows, m);
        if (m == "Extra") return GetText(g, x.Extra, m);
        if (m == "Filtered") {
          if (Error e2 = GetFloat(g, d, m)) return e2;
          // The wire has only doubles, so the value passes through d on its way to the narrower
          // field.
          x.Filtered = static_cast<float>(d);
        }
        return {};
      });
      if (e) return e;
      out.Explain = std::move(x);
    } else if (n == "Plan") {
      // A plan sent as text is kept as given; other kinds of value are not kept.
      if (f.inner && (f.inner->kind == Value::Kind::kString || f.inner->kind == Value::Kind::kBytes)) {
        out.PlanJson = f.inner->s;
      }
    } else if (n == "Warnings") {
      if (f.kind != Value::Kind::kList) return Corrupt("field Warnings is not a list");
      for (const Value& item : f.items) {
        api::QueryWarning w;
        Error e = EachField(item, [&](const std::string& m, const Value& g) -> Error {
          if (m == "Level") return GetText(g, w.Level, m);
          if (m == "Code") return GetInt(g, w.Code, m);
          if (m == "Message") return GetText(g, w.Message, m);
          return {};
        });
        if (e) return e;
        out.Warnings.push_back(std::move(w));
      }
    } else if (n == "ExplainError") {
      api::ExplainError x;
      Error e = EachField(f, [&](const std::string& m, const Value& g) -> Error {
        if (m == "Code") return GetInt(g, x.Code, m);
        if (m == "Message") return GetText(g, x.Message, m);
        return {};
      });
      if (e) return e;
      out.ExplainError = std::move(x);
    } else if (n == "ConnectionId") {
      return GetText(f, out.ConnectionId, n);
    }
    return {};
  });
}

Error FromValue(const Value& v, std::vector<telemetry::Observation>& out) {
  out.clear();
  if (v.kind != Value::Kind::kList) return Corrupt("value is not a list");
  for (const Value& item : v.items) {
    telemetry::Observation o;
    Error e = EachField(item, [&](const std::string& n, const Value& f) -> Error {
      uint64_t u = 0;
      if (n == "Host") return GetUint(f, UINT64_MAX, o.Host, n);
      if (n == "Name") return GetText(f, o.Name, n);
      if (n == "Value") return GetFloat(f, o.Value, n);
      if (n == "Rate") return GetFloat(f, o.Rate, n);
      if (n == "Type") {
        // Without the limit, 256 would become 0 in the cast below.
        if (Error e2 = GetUint(f, 255, u, n)) return e2;
        o.Type = static_cast<uint8_t>(u);
      } else if (n == "Timestamp") {
        if (Error e2 = GetUint(f, UINT32_MAX, u, n)) return e2;
        o.Timestamp.v = static_cast<uint32_t>(u);
      }
      return {};
    });
    if (e) return e;
    out.push_back(std::move(o));
  }
  return {};
}

// The caller chooses the record type and must know what the stream carries: fields are matched by
// name, and the type name in the definition is not compared.
template <typename T>
Error RecordReader::readInto(T& out) {
  // `ReadValue` raises this to the largest message it reads, definitions included, so it starts at
  // zero for each record.
  largest_ = 0;
  Error e;
  {
    // The inner scope destroys the decoded tree before the memory release below; only the error
    // outlives it.
    Result<Value> v = ReadValue();
    e = v.Ok() ? FromValue(*v, out) : v.Err();
  }
  // The decoded tree of a large message is gone now: its memory goes back to the system instead of staying
  // with the process.
  if (largest_ >= kTrimAfterBytes) platform::ReleaseFreeMemory();
  return e;
}

Error RecordReader::Read(MetricAgentData& out) { return readInto(out); }
Error RecordReader::Read(api::QuerySample& out) { return readInto(out); }
Error RecordReader::Read(std::vector<telemetry::Observation>& out) { return readInto(out); }

}  // namespace qm::link
