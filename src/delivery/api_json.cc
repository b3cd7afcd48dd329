/*
 * Translates the API's records to JSON objects and back, with a ToJson and a FromJson overload for
 * each record type. ToJson assigns members in the order they must appear, because Json keeps
 * insertion order, and goes through further ToJson overloads for nested records and lists.
 * FromJson looks members up by name through Member and the Read helpers, which leave the target
 * untouched when a member is missing or of another type, so the caller's record should already
 * hold its defaults. Both directions must agree on key spelling and on which ids are quoted.
 * Sample text travels through Base64Encode and Base64Decode.
 */
#include "delivery/api_json.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <charconv>
#include <optional>

#include "runtime/bounded_json.h"

namespace qm::api {
namespace {

// The result points into j, so it is good only while j lives and stays unchanged. A j that is a
// string, array or null has no members here, which makes a record's FromJson leave the record as
// it was.
const Json* Member(const Json& j, const char* name) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(name);
  return it == j.end() ? nullptr : &*it;
}

void Read(const Json& j, const char* name, std::string& out) {
  if (const Json* m = Member(j, name); m && m->is_string()) out = m->get<std::string>();
}

void Read(const Json& j, const char* name, bool& out) {
  if (const Json* m = Member(j, name); m && m->is_boolean()) out = m->get<bool>();
}

// Whole numbers are taken as well, so 3 is read as 3.0; a number in quotes is not.
void Read(const Json& j, const char* name, double& out) {
  if (const Json* m = Member(j, name); m && m->is_number()) out = m->get<double>();
}

void Read(const Json& j, const char* name, float& out) {
  if (const Json* m = Member(j, name); m && m->is_number()) out = static_cast<float>(m->get<double>());
}

// Serves the integer types other than bool: for a bool target the plain overload above matches
// equally well, and a non-template wins over a template.
template <typename Int>
requires std::is_integral_v<Int>
void Read(const Json& j, const char* name, Int& out) {
  const Json* m = Member(j, name);
  if (m == nullptr) return;
  // Tested first because is_number_integer is true for unsigned values too. The parser stores
  // non-negative integers as unsigned, and reading them as uint64_t keeps ids above
  // 9223372036854775807 intact. A value such as 5.0 is a float to the parser, matches neither
  // branch and leaves out unchanged.
  if (m->is_number_unsigned()) {
    out = static_cast<Int>(m->get<uint64_t>());
  } else if (m->is_number_integer()) {
    out = static_cast<Int>(m->get<int64_t>());
  }
}

// A 64-bit id that travels as decimal text ("1234"); a plain number is taken too.
void ReadQuoted(const Json& j, const char* name, uint64_t& out) {
  const Json* m = Member(j, name);
  if (m == nullptr) return;
  if (m->is_string()) {
    const std::string s = m->get<std::string>();
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be one number that fits. "12ab" stops after two characters, so end falls
    // short of the text's end; "", "-1" and 18446744073709551616 give an error code. Parsing into
    // v first keeps out unchanged in these cases.
    if (ec == std::errc() && end == s.data() + s.size()) out = v;
  } else if (m->is_number_unsigned()) {
    out = m->get<uint64_t>();
  }
}

// An element of the wrong kind still yields a record with default values, so the list keeps the
// length of the JSON array.
template <typename T>
void ReadList(const Json& j, const char* name, std::vector<T>& out) {
  if (const Json* m = Member(j, name)) FromJson(*m, out);
}

// Strings have no FromJson, so lists of them are read here. Elements that are not strings are
// dropped: ["a", 1, "b"] gives two entries.
void ReadList(const Json& j, const char* name, std::vector<std::string>& out) {
  const Json* m = Member(j, name);
  if (m == nullptr || !m->is_array()) return;
  out.clear();
  for (const Json& e : *m) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
}

// A 32-bit float written the way it reads (0.1, not 0.10000000149011612).
double ShortestFloat(float f) {
  // fmt prints the fewest digits that still identify the float. Parsing those digits as a double
  // gives the double nearest to the short decimal, which the JSON writer then prints in the same
  // short form.
  const std::string s = fmt::format("{}", f);
  double d = 0;
  std::from_chars(s.data(), s.data() + s.size(), d);
  return d;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  // Every started group of 3 bytes becomes 4 characters: 5 bytes give 4 * ((5 + 2) / 3) = 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  // EVP_EncodeBlock also writes a terminating zero after the last character. It lands on the
  // string's own terminator, so the buffer needs no extra byte, and n does not count it.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  // Text without its padding is refused here: "TWE" has 3 characters and gives nullopt, while
  // "TWE=" is accepted.
  if (text.size() % 4 != 0) return std::nullopt;
  // Empty text is valid and decodes to an empty string, which callers can tell apart from nullopt
  // for malformed text.
  if (text.empty()) return std::string();
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // For "TWE=" n is 3, and the one padding sign brings len down to 2, the bytes of "Ma". For
  // "TQ==" n is also 3 and len becomes 1. Without this step the result would end in stray zero
  // bytes.
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (text.ends_with("==")) {
    len -= 2;
  } else if (text.ends_with('=')) {
    len -= 1;
  }
  out.resize(len);
  return out;
}

Json ToJson(const Agent& v) {
  Json j = Json::object();
  j["agent"] = v.Name;
  j["osHost"] = v.OsHost;
  j["targetHost"] = v.TargetHost;
  j["version"] = v.Version;
  j["currentVersion"] = v.CurrentVersion;
  j["checksum"] = v.Checksum;
  j["autoUpgrade"] = v.AutoUpgrade;
  j["isSupervisor"] = v.IsSupervisor;
  j["running"] = v.Running;
  j["enabled"] = v.Enabled;
  j["active"] = v.Active;
  j["needsRestart"] = v.NeedsRestart;
  j["commandsPending"] = v.CommandsPending;
  j["status"] = v.Status;
  j["lastSuccessTs"] = v.LastSuccessTs;
  j["lastErrorTs"] = v.LastErrorTs;
  j["lastErrorDesc"] = v.LastErrorDesc;
  j["lastErrorEvent"] = v.LastErrorEvent;
  j["lastSeen"] = v.LastSeen;
  return j;
}

Json ToJson(const AgentTaskStatus& v) {
  Json j = Json::object();
  j["name"] = v.Name;
  j["status"] = v.Status;
  j["event"] = v.Event;
  j["ts"] = v.Ts;
  return j;
}

Json ToJson(const AgentStatus& v) {
  Json j = Json::object();
  j["pid"] = v.Pid;
  j["version"] = v.Version;
  j["started"] = v.Started;
  j["sha"] = v.Sha;
  j["ts"] = v.Ts;
  j["tasks"] = ToJson(v.Tasks);
  return j;
}

Json ToJson(const Command& v) {
  Json j = Json::object();
  j["id"] = v.Id;
  j["command"] = v.Command;
  j["result"] = v.Result;
  return j;
}

Json ToJson(const Event& v) {
  Json j = Json::object();
  j["start"] = v.Start;
  j["uuid"] = v.UUID;
  j["host"] = v.Host;
  j["type"] = v.Type;
  // Leaving the member out loses nothing on the way back, since FromJson then keeps the empty
  // default.
  if (!v.Category.empty()) j["category"] = v.Category;
  j["metric"] = v.Metric;
  j["duration"] = v.Duration;
  j["level"] = v.Level;
  j["score"] = v.Score;
  // Readers that hold JSON numbers as doubles would lose digits above 2^53: 9007199254740993 would
  // turn into 9007199254740992. FromJson takes the text back with ReadQuoted.
  j["digest"] = std::to_string(v.Digest);
  j["message"] = v.Message;
  j["meta"] = v.Meta;
  if (!v.Action.empty()) j["action"] = v.Action;
  return j;
}

Json ToJson(const Explain& v) {
  Json j = Json::object();
  j["id"] = v.Id;
  j["selectType"] = v.SelectType;
  j["table"] = v.Table;
  j["partitions"] = v.Partitions;
  j["type"] = v.Type;
  j["possibleKeys"] = v.PossibleKeys;
  j["key"] = v.Key;
  j["keyLen"] = v.KeyLen;
  j["ref"] = v.Ref;
  j["rows"] = v.Rows;
  j["filtered"] = ShortestFloat(v.Filtered);
  j["extra"] = v.Extra;
  return j;
}

Json ToJson(const ExplainError& v) {
  Json j = Json::object();
  j["code"] = v.Code;
  j["message"] = v.Message;
  return j;
}

Json ToJson(const Host& v) {
  Json j = Json::object();
  j["id"] = v.Id;
  j["uuid"] = v.UUID;
  j["created"] = v.Created;
  j["updated"] = v.Updated;
  j["deleted"] = v.Deleted;
  j["lastSeen"] = v.LastSeen;
  j["parent"] = v.Parent;
  j["name"] = v.Name;
  j["type"] = v.Type;
  j["description"] = v.Description;
  j["status"] = v.Status;
  // Set before the loop so that a host without tags still sends [] and not a missing member.
  j["tags"] = Json::array();
  for (const std::string& t : v.Tags) j["tags"].push_back(t);
  j["os"] = v.Os;
  j["arch"] = v.Arch;
  if (!v.Options.empty()) {
    // The map is walked in key order, so the options come out sorted by key whatever order they
    // were added in.
    Json o = Json::object();
    for (const auto& [k, val] : v.Options) o[k] = val;
    j["options"] = std::move(o);
  }
  j["discovered"] = v.Discovered;
  return j;
}

Json ToJson(const MetricPoint& v) {
  Json j = Json::object();
  j["X"] = v.X;
  j["Y"] = v.Y;
  return j;
}

Json ToJson(const MetricSeries& v) {
  Json j = Json::object();
  j["name"] = v.Name;
  j["startts"] = v.StartTs;
  j["points"] = ToJson(v.Points);
  return j;
}

Json ToJson(const HostMetrics& v) {
  Json j = Json::object();
  j["host"] = v.Host;
  j["metrics"] = ToJson(v.Metrics);
  return j;
}

// Here the id is the quoted number and the digest goes out as it is; in Event it is the digest
// that is quoted.
Json ToJson(const Query& v) {
  Json j = Json::object();
  j["id"] = std::to_string(v.Id);
  j["created"] = v.Created;
  j["type"] = v.Type;
  j["digest"] = v.Digest;
  return j;
}

Json ToJson(const QueryWarning& v) {
  Json j = Json::object();
  j["level"] = v.Level;
  j["code"] = v.Code;
  j["message"] = v.Message;
  return j;
}

Json ToJson(const QuerySample& v) {
  Json j = Json::object();
  j["query"] = std::to_string(v.Query);
  j["db"] = v.Database;
  j["user"] = v.User;
  j["origin"] = v.Origin;
  j["host"] = v.Host;
  j["ts"] = v.Ts;
  j["latency"] = v.Latency;
  // The JSON writer throws on strings that are not valid UTF-8. Base64 turns the text into plain
  // ASCII, so any bytes can be sent.
  j["text"] = Base64Encode(v.Text);
  j["truncated"] = v.Truncated;
  if (!v.SampleError.empty()) j["sampleerror"] = v.SampleError;
  if (v.SampleWarnings != 0) j["samplewarnings"] = v.SampleWarnings;
  if (v.Explain) j["explain"] = ToJson(*v.Explain);
  if (!v.PlanJson.empty()) {
    // The plan is any JSON value kept as its text (from the sibling agent); text that does not parse, or is
    // nested too deeply to be written back out, is left out rather than sent broken.
    Result<Json> plan = ParseJsonBounded<Json>(v.PlanJson);
    // A plan that parses to null is left out too, which matches FromJson, where a null plan counts
    // as absent.
    if (plan.Ok() && !plan->is_null()) j["plan"] = std::move(*plan);
  }
  j["warnings"] = ToJson(v.Warnings);
  if (v.ExplainError) j["explainError"] = ToJson(*v.ExplainError);
  if (!v.ConnectionId.empty()) j["connectionId"] = v.ConnectionId;
  return j;
}

void FromJson(const Json& j, Agent& v) {
  Read(j, "agent", v.Name);
  Read(j, "osHost", v.OsHost);
  Read(j, "targetHost", v.TargetHost);
  Read(j, "version", v.Version);
  Read(j, "currentVersion", v.CurrentVersion);
  Read(j, "checksum", v.Checksum);
  Read(j, "autoUpgrade", v.AutoUpgrade);
  Read(j, "isSupervisor", v.IsSupervisor);
  Read(j, "running", v.Running);
  Read(j, "enabled", v.Enabled);
  Read(j, "active", v.Active);
  Read(j, "needsRestart", v.NeedsRestart);
  Read(j, "commandsPending", v.CommandsPending);
  Read(j, "status", v.Status);
  Read(j, "lastSuccessTs", v.LastSuccessTs);
  Read(j, "lastErrorTs", v.LastErrorTs);
  Read(j, "lastErrorDesc", v.LastErrorDesc);
  Read(j, "lastErrorEvent", v.LastErrorEvent);
  Read(j, "lastSeen", v.LastSeen);
}

void FromJson(const Json& j, AgentTaskStatus& v) {
  Read(j, "name", v.Name);
  Read(j, "status", v.Status);
  Read(j, "event", v.Event);
  Read(j, "ts", v.Ts);
}

void FromJson(const Json& j, AgentStatus& v) {
  Read(j, "pid", v.Pid);
  Read(j, "version", v.Version);
  Read(j, "started", v.Started);
  Read(j, "sha", v.Sha);
  Read(j, "ts", v.Ts);
  ReadList(j, "tasks", v.Tasks);
}

void FromJson(const Json& j, Command& v) {
  Read(j, "id", v.Id);
  Read(j, "command", v.Command);
  Read(j, "result", v.Result);
}

void FromJson(const Json& j, Event& v) {
  Read(j, "start", v.Start);
  Read(j, "uuid", v.UUID);
  Read(j, "host", v.Host);
  Read(j, "type", v.Type);
  Read(j, "category", v.Category);
  Read(j, "metric", v.Metric);
  Read(j, "duration", v.Duration);
  Read(j, "level", v.Level);
  Read(j, "score", v.Score);
  // The integer Read accepts only JSON numbers and would skip the quoted form that ToJson writes,
  // so quoted ids need ReadQuoted in every record that has them.
  ReadQuoted(j, "digest", v.Digest);
  Read(j, "message", v.Message);
  Read(j, "meta", v.Meta);
  Read(j, "action", v.Action);
}

void FromJson(const Json& j, Explain& v) {
  Read(j, "id", v.Id);
  Read(j, "selectType", v.SelectType);
  Read(j, "table", v.Table);
  Read(j, "partitions", v.Partitions);
  Read(j, "type", v.Type);
  Read(j, "possibleKeys", v.PossibleKeys);
  Read(j, "key", v.Key);
  Read(j, "keyLen", v.KeyLen);
  Read(j, "ref", v.Ref);
  Read(j, "rows", v.Rows);
  Read(j, "filtered", v.Filtered);
  Read(j, "extra", v.Extra);
}

void FromJson(const Json& j, ExplainError& v) {
  Read(j, "code", v.Code);
  Read(j, "message", v.Message);
}

void FromJson(const Json& j, Host& v) {
  Read(j, "id", v.Id);
  Read(j, "uuid", v.UUID);
  Read(j, "created", v.Created);
  Read(j, "updated", v.Updated);
  Read(j, "deleted", v.Deleted);
  Read(j, "lastSeen", v.LastSeen);
  Read(j, "parent", v.Parent);
  Read(j, "name", v.Name);
  Read(j, "type", v.Type);
  Read(j, "description", v.Description);
  Read(j, "status", v.Status);
  ReadList(j, "tags", v.Tags);
  Read(j, "os", v.Os);
  Read(j, "arch", v.Arch);
  // Read has no overload for maps, so the member is handed to the map's FromJson, which ignores a
  // value that is not an object.
  if (const Json* m = Member(j, "options")) FromJson(*m, v.Options);
  Read(j, "discovered", v.Discovered);
}

void FromJson(const Json& j, MetricPoint& v) {
  Read(j, "X", v.X);
  Read(j, "Y", v.Y);
}

void FromJson(const Json& j, MetricSeries& v) {
  Read(j, "name", v.Name);
  Read(j, "startts", v.StartTs);
  ReadList(j, "points", v.Points);
}

void FromJson(const Json& j, HostMetrics& v) {
  Read(j, "host", v.Host);
  ReadList(j, "metrics", v.Metrics);
}

void FromJson(const Json& j, Query& v) {
  ReadQuoted(j, "id", v.Id);
  Read(j, "created", v.Created);
  Read(j, "type", v.Type);
  Read(j, "digest", v.Digest);
}

void FromJson(const Json& j, QueryWarning& v) {
  Read(j, "level", v.Level);
  Read(j, "code", v.Code);
  Read(j, "message", v.Message);
}

// Mirrors ToJson, including the members it may leave out: for those, apart from the text, a
// missing member leaves the field as the caller set it.
void FromJson(const Json& j, QuerySample& v) {
  ReadQuoted(j, "query", v.Query);
  Read(j, "db", v.Database);
  Read(j, "user", v.User);
  Read(j, "origin", v.Origin);
  Read(j, "host", v.Host);
  Read(j, "ts", v.Ts);
  Read(j, "latency", v.Latency);
  std::string text;
  Read(j, "text", text);
  // Malformed base64 keeps the present Text. A missing member does not: text is then empty,
  // decodes to an empty string, and that replaces Text.
  if (auto bytes = Base64Decode(text)) v.Text = std::move(*bytes);
  Read(j, "truncated", v.Truncated);
  Read(j, "sampleerror", v.SampleError);
  Read(j, "samplewarnings", v.SampleWarnings);
  // The object test keeps Explain unset for a missing or null member. When it passes, emplace
  // starts from a fresh Explain, so nothing of an earlier one remains.
  if (const Json* m = Member(j, "explain"); m && m->is_object()) FromJson(*m, v.Explain.emplace());
  // The plan is kept as text again, written compactly: { "a" : 1 } becomes {"a":1}. Member order
  // survives, but the spacing of the received text does not.
  if (const Json* m = Member(j, "plan"); m && !m->is_null()) v.PlanJson = m->dump();
  ReadList(j, "warnings", v.Warnings);
  if (const Json* m = Member(j, "explainError"); m && m->is_object()) FromJson(*m, v.ExplainError.emplace());
  Read(j, "connectionId", v.ConnectionId);
}

// Adds to the map and overwrites equal keys but does not clear it first, unlike the list readers.
// Values that are not strings are skipped: {"a":"x","b":1} sets only a.
void FromJson(const Json& j, std::map<std::string, std::string>& v) {
  if (!j.is_object()) return;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.value().is_string()) v[it.key()] = it.value().get<std::string>();
  }
}

}  // namespace qm::api
