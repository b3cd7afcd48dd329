// A record from the sibling metrics agent: server variables (type 1) and connection information (type 2).
#pragma once

#include <cstdint>
#include <string>

namespace qm {

using MetricAgentDataType = uint8_t;
inline constexpr MetricAgentDataType kAgentDataNothing = 0;
inline constexpr MetricAgentDataType kAgentDataVariable = 1;
inline constexpr MetricAgentDataType kAgentDataConninfo = 2;

struct MetricAgentData {
  MetricAgentDataType Type = kAgentDataNothing;
  std::string Name;   // type 1: variable name; type 2: client endpoint host:port
  std::string Value;  // type 1: value; type 2: "connection id\nuser\ndatabase"
};

struct AgentConninfo {
  std::string connectionId, client, user, database;
};

// The four fields of a type 2 record whose value has exactly three lines, the first non-empty; four empty
// texts for anything else (or no record).
AgentConninfo DecodeMetricAgentConninfo(const MetricAgentData* d);

}  // namespace qm
