// The self-describing record stream spoken with the sibling metrics agent and, for binary batches, with the
// aggregator. It is wire-compatible with the Go standard library's gob encoding for the types the agent
// uses: a stream first defines each record type (fields by name and type id), then carries values; readers
// match fields by name and skip fields they do not know, so both ends can evolve their records apart.
//
// A writer or a reader belongs to one stream: the writer remembers which definitions it has sent, the
// reader which it has received.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "runtime/agent_data.h"
#include "runtime/api_records.h"
#include "runtime/error.h"
#include "runtime/telemetry.h"

namespace qm::link {

// Predefined type ids; record, list and map types get ids from 65 on, chosen by the writer.
inline constexpr int64_t kTypeBool = 1;
inline constexpr int64_t kTypeInt = 2;
inline constexpr int64_t kTypeUint = 3;
inline constexpr int64_t kTypeFloat = 4;
inline constexpr int64_t kTypeBytes = 5;
inline constexpr int64_t kTypeString = 6;
inline constexpr int64_t kTypeComplex = 7;
inline constexpr int64_t kTypeInterface = 8;
inline constexpr int64_t kFirstUserType = 65;

// Primitive encodings, appended to out.
void PutUint(std::string& out, uint64_t v);
void PutInt(std::string& out, int64_t v);
void PutFloat(std::string& out, double v);
void PutBytes(std::string& out, std::string_view v);

// The shape of a record or list type, as the writer describes it in a definition.
struct TypeDesc;
struct FieldDesc {
  std::string name;
  int64_t predefined = 0;          // a predefined id, or 0 when type is set
  const TypeDesc* type = nullptr;  // a record or list type
};
struct TypeDesc {
  enum class Kind { kStruct, kSlice };
  Kind kind;
  std::string name;
  std::vector<FieldDesc> fields;  // kStruct
  FieldDesc elem;                 // kSlice
};

// The record types the agent writes and reads.
const TypeDesc& ObservationType();
const TypeDesc& ObservationListType();
const TypeDesc& MetricAgentDataType();
const TypeDesc& QuerySampleType();

class RecordWriter {
 public:
  // Each call appends to out the definitions the value needs and this stream has not carried yet, then the
  // value as one message.
  void Write(std::span<const telemetry::Observation> batch, std::string& out);
  void Write(const MetricAgentData& d, std::string& out);
  void Write(const api::QuerySample& s, std::string& out);

 private:
  int64_t define(const TypeDesc& t, std::string& out);
  void assignIds(const TypeDesc& t, std::vector<const TypeDesc*>& order);
  static void appendMessage(std::string& out, const std::string& body);

  std::map<const TypeDesc*, int64_t> ids_;
  std::map<const TypeDesc*, bool> sent_;
  int64_t nextId_ = kFirstUserType;
  std::string body_;
};

// A decoded value of any wire type: the reader decodes into this tree first and then copies what the
// destination knows, by field name.
struct NamedValue;
struct Value {
  enum class Kind { kNone, kBool, kInt, kUint, kFloat, kBytes, kString, kComplex, kList, kMap, kStruct, kInterface };
  Kind kind = Kind::kNone;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0, imag = 0;
  std::string s;                   // bytes and strings; for a value of any type, the name its writer registered
  std::vector<Value> items;        // list elements; map keys and values alternating
  std::vector<NamedValue> fields;  // record fields that were sent, by name
  std::unique_ptr<Value> inner;    // for a value of any type: the concrete value

  [[nodiscard]] const Value* Field(std::string_view name) const;
};
struct NamedValue {
  std::string name;
  Value value;
};

class RecordReader {
 public:
  // The most one message may be, and the most it may decode to (see kMaxMessage and kMaxDecoded).
  struct Limits {
    uint64_t maxMessage;
    size_t maxDecoded;
  };
  explicit RecordReader(platform::Reader& in) : in_(in) {}
  RecordReader(platform::Reader& in, Limits limits)
      : in_(in), maxMessage_(std::min(limits.maxMessage, kMaxMessage)), maxDecoded_(limits.maxDecoded) {}

  // Reads definitions and the next value. End of stream before a message gives the end-of-stream error.
  [[nodiscard]] Result<Value> ReadValue();
  // Reads the next value into the record; fields the record does not know are skipped, fields not sent
  // are left empty.
  Error Read(MetricAgentData& out);
  Error Read(api::QuerySample& out);
  Error Read(std::vector<telemetry::Observation>& out);

  // Largest message accepted; a longer one is an error (the peer is not trusted with memory). Its bytes are
  // stored as they arrive, never reserved from the length it announces.
  static constexpr uint64_t kMaxMessage = 16 << 20;
  // What one message may decode to, in bytes of decoded values (nodes, list and record storage, texts): a
  // floor, plus a multiple of the message's size, up to a hard cap. A real record decodes to a few times
  // its size; a hostile one made of one-byte elements would otherwise take about 128 bytes per byte sent.
  static constexpr size_t kDecodedFloor = 64 << 10;
  static constexpr size_t kDecodedPerByte = 64;
  static constexpr size_t kMaxDecoded = 16 << 20;
  // What the type definitions of one stream may take together (they live as long as the stream).
  static constexpr size_t kMaxTypeBytes = 1 << 20;
  // Reading a message from this size on is followed by handing freed memory back to the system.
  static constexpr size_t kTrimAfterBytes = 1 << 20;

 private:
  struct WireType {
    enum class Kind { kArray, kSlice, kStruct, kMap, kExternal };
    Kind kind = Kind::kStruct;
    std::string name;
    int64_t elem = 0, key = 0, len = 0;
    std::vector<std::pair<std::string, int64_t>> fields;
  };
  class Cursor;

  Error readMessage(std::string& body);
  Error readByte(uint8_t& b);
  Error fill();
  template <typename T>
  Error readInto(T& out);
  Error defineType(int64_t id, Cursor& c);
  Error decode(int64_t id, Cursor& c, Value& out, int depth);
  Error decodeStruct(const WireType& t, Cursor& c, Value& out, int depth);
  Error decodeTop(int64_t id, Cursor& c, Value& out);
  // Takes bytes from the current message's decoding budget; fails once it is spent.
  Error charge(size_t bytes);
  // Makes room for one more element, growing the vector's storage by doubling, paid from the budget.
  template <typename T>
  Error grow(std::vector<T>& v);

  platform::Reader& in_;
  std::unordered_map<int64_t, WireType> types_;
  size_t typeBytes_ = 0;
  size_t budget_ = 0;
  uint64_t maxMessage_ = kMaxMessage;
  size_t maxDecoded_ = kMaxDecoded;
  size_t largest_ = 0;  // the largest message read by the current call
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// A reader over bytes in memory (one datagram, a test vector).
class BytesReader : public platform::Reader {
 public:
  explicit BytesReader(std::string_view bytes) : bytes_(bytes) {}
  Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  std::string_view bytes_;
};

// Copies a decoded record into the destination by field name.
Error FromValue(const Value& v, MetricAgentData& out);
Error FromValue(const Value& v, api::QuerySample& out);
Error FromValue(const Value& v, std::vector<telemetry::Observation>& out);

}  // namespace qm::link
