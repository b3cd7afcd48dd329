// The records the REST API exchanges, and their JSON forms: member names and order exactly as the API expects
// them (nlohmann's ordered_json keeps insertion order), 64-bit ids in quotes where the API wants text, byte
// strings in base64. The records shared with analytics and the agent link (Query, QuerySample, ...) are
// declared in runtime/api_records.h; their JSON forms are here.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "runtime/api_records.h"

namespace qm::api {

using Json = nlohmann::ordered_json;

struct Agent {
  std::string Name;  // "agent"
  uint64_t OsHost = 0;
  uint64_t TargetHost = 0;
  std::string Version;
  std::string CurrentVersion;
  std::string Checksum;
  bool AutoUpgrade = false;
  bool IsSupervisor = false;
  bool Running = false;
  bool Enabled = false;
  bool Active = false;
  bool NeedsRestart = false;
  int64_t CommandsPending = 0;
  std::string Status;
  uint32_t LastSuccessTs = 0;
  uint32_t LastErrorTs = 0;
  std::string LastErrorDesc;
  std::string LastErrorEvent;
  uint32_t LastSeen = 0;
};

struct AgentTaskStatus {
  std::string Name;
  std::string Status;
  std::string Event;
  uint32_t Ts = 0;
};

// The check-in body.
struct AgentStatus {
  int64_t Pid = 0;
  std::string Version;
  uint32_t Started = 0;
  std::string Sha;
  uint32_t Ts = 0;
  std::vector<AgentTaskStatus> Tasks;
};

struct Command {
  uint64_t Id = 0;
  std::string Command;
  std::string Result;
};

struct Event {
  uint32_t Start = 0;  // seconds since 1970
  std::string UUID;
  uint64_t Host = 0;
  std::string Type;
  std::string Category;  // left out when empty
  std::string Metric;
  double Duration = 0;
  std::string Level;
  double Score = 0;
  uint64_t Digest = 0;  // sent as decimal text
  std::string Message;
  std::string Meta;
  std::string Action;  // left out when empty
};

struct Host {
  uint64_t Id = 0;
  std::string UUID;
  uint32_t Created = 0;
  uint32_t Updated = 0;
  uint32_t Deleted = 0;
  uint32_t LastSeen = 0;
  uint64_t Parent = 0;
  std::string Name;
  std::string Type;
  std::string Description;
  int64_t Status = 0;
  std::vector<std::string> Tags;
  std::string Os;
  std::string Arch;
  std::map<std::string, std::string> Options;  // left out when empty
  uint32_t Discovered = 0;
};

struct MetricPoint {
  uint32_t X = 0;
  double Y = 0;
};

struct MetricSeries {
  std::string Name;
  uint32_t StartTs = 0;
  std::vector<MetricPoint> Points;
};

struct HostMetrics {
  uint64_t Host = 0;
  std::vector<MetricSeries> Metrics;
};

// Never sent as JSON: turned into the query parameters of ListSamples.
struct SampleFilter {
  uint64_t Query = 0;
  std::vector<uint64_t> Hosts;
  uint64_t From = 0;
  uint64_t Until = 0;
  bool NestText = false;
  unsigned Limit = 0;
};

Json ToJson(const Agent& v);
Json ToJson(const AgentTaskStatus& v);
Json ToJson(const AgentStatus& v);
Json ToJson(const Command& v);
Json ToJson(const Event& v);
Json ToJson(const Explain& v);
Json ToJson(const ExplainError& v);
Json ToJson(const Host& v);
Json ToJson(const MetricPoint& v);
Json ToJson(const MetricSeries& v);
Json ToJson(const HostMetrics& v);
Json ToJson(const Query& v);
Json ToJson(const QuerySample& v);
Json ToJson(const QueryWarning& v);

// A list as a JSON array; an empty list is [] (never null).
template <typename T>
Json ToJson(const std::vector<T>& list) {
  Json out = Json::array();
  for (const T& v : list) out.push_back(ToJson(v));
  return out;
}

// Decoding is lenient, as for every response body: members of the wrong type or unknown are skipped and the
// record keeps what could be read.
void FromJson(const Json& j, Agent& v);
void FromJson(const Json& j, AgentTaskStatus& v);
void FromJson(const Json& j, AgentStatus& v);
void FromJson(const Json& j, Command& v);
void FromJson(const Json& j, Event& v);
void FromJson(const Json& j, Explain& v);
void FromJson(const Json& j, ExplainError& v);
void FromJson(const Json& j, Host& v);
void FromJson(const Json& j, MetricPoint& v);
void FromJson(const Json& j, MetricSeries& v);
void FromJson(const Json& j, HostMetrics& v);
void FromJson(const Json& j, Query& v);
void FromJson(const Json& j, QuerySample& v);
void FromJson(const Json& j, QueryWarning& v);
void FromJson(const Json& j, std::map<std::string, std::string>& v);

template <typename T>
void FromJson(const Json& j, std::vector<T>& list) {
  if (!j.is_array()) return;
  list.clear();
  for (const Json& e : j) {
    T v{};
    FromJson(e, v);
    list.push_back(std::move(v));
  }
}

// Standard base64 of bytes, and back (none for malformed text).
std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace qm::api
