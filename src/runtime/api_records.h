// Records that several stages exchange and that the REST API and the sibling agent receive: a registered
// digest (`Query`) and a full-text statement sample (`QuerySample`) with its optional plan parts. Plain data
// only; the JSON form lives with the API client, the record-stream form with the agent link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::api {

// A registered digest: the family id and its normalised text.
struct Query {
  uint64_t Id = 0;
  uint32_t Created = 0;
  std::string Type;
  std::string Digest;
};

// One row of a MySQL EXPLAIN.
struct Explain {
  int64_t Id = 0;
  std::string SelectType;
  std::string Table;
  std::string Partitions;
  std::string Type;
  std::string PossibleKeys;
  std::string Key;
  int64_t KeyLen = 0;
  std::string Ref;
  int64_t Rows = 0;
  float Filtered = 0;
  std::string Extra;
};

struct QueryWarning {
  std::string Level;
  int64_t Code = 0;
  std::string Message;
};

struct ExplainError {
  int64_t Code = 0;
  std::string Message;
};

// A full-text sample of one statement execution.
struct QuerySample {
  uint64_t Query = 0;
  std::string Database;
  std::string User;
  std::string Origin;
  uint64_t Host = 0;
  uint32_t Ts = 0;
  double Latency = 0;  // seconds
  std::string Text;    // bytes
  bool Truncated = false;
  std::string SampleError;
  uint32_t SampleWarnings = 0;
  std::optional<struct Explain> Explain;
  std::string PlanJson;  // any JSON value as its text; empty when absent
  std::vector<QueryWarning> Warnings;
  std::optional<struct ExplainError> ExplainError;
  std::string ConnectionId;

  bool CanExplain() const { return !Truncated && SampleError.empty(); }
};

}  // namespace qm::api
