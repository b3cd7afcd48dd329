/*
 * Splits a connection record's value at its two newlines and takes the client from Name; user and
 * database may come out empty.
 */
#include "runtime/agent_data.h"

namespace qm {

AgentConninfo DecodeMetricAgentConninfo(const MetricAgentData* d) {
  if (!d || d->Type != kAgentDataConninfo) return {};
  const std::string& v = d->Value;
  size_t a = v.find('\n');
  if (a == std::string::npos) return {};
  size_t b = v.find('\n', a + 1);
  if (b == std::string::npos || v.find('\n', b + 1) != std::string::npos) return {};
  if (a == 0) return {};
  return {v.substr(0, a), d->Name, v.substr(a + 1, b - a - 1), v.substr(b + 1)};
}

}  // namespace qm
