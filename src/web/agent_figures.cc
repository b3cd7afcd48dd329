/*
 * Copies the counters that the capture, analytics and delivery code keep into one AgentFigures
 * value, a snapshot the metrics page is then rendered from.
 */
#include "web/agent_figures.h"

#include "analytics/selfmetrics.h"
#include "delivery/aggregator.h"
#include "delivery/api_client.h"
#include "platform/process.h"

namespace qm::web {

AgentFigures CollectAgentFigures() {
  AgentFigures a;
  for (const auto& d : selfmetrics::LastPacketStats()) {
    a.devices.push_back({d.name, d.received, d.captured, d.dropped, d.ifDropped});
  }
  const selfmetrics::ConnectionTotals conns = selfmetrics::ConnectionEventTotals();
  a.connectionsOpened = conns.opened;
  a.connectionsClosed = conns.closed;
  a.connectionsEvicted = conns.evicted;
  for (const auto& b : selfmetrics::BlindSpots()) a.blindSpots.push_back({std::string(b.name), b.value});
  a.aggregatorSendFailures = delivery::SendHealth::TotalFailures();
  a.apiRequestFailures = api::Client::TotalFailures();
  // A failed reading leaves process empty, and AddAgentFamilies then leaves out the process
  // families instead of writing zeros.
  if (auto u = platform::OwnProcessUsage(); u.Ok()) a.process = *u;
  return a;
}

}  // namespace qm::web
