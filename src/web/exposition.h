// The metrics page a scraping monitor reads: the statement store's figures and the agent's own, in the
// plain text format (version 0.0.4), the OpenMetrics 1.0 text format, or the delimited protobuf format with
// native histograms. Formatting works on copies (StoreSnapshot, AgentFigures), never under a lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/statement_store.h"
#include "platform/process.h"

namespace qm::web {

// Every metric name starts with this.
inline constexpr std::string_view kMetricPrefix = "qm_mysql_";

enum class Format { Text, OpenMetrics, Protobuf };

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr std::string_view kOpenMetricsContentType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";
inline constexpr std::string_view kProtobufContentType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";

// The format a scraper's Accept header asks for: protobuf when it names the delimited metric-family encoding
// (and `protobuf` is offered), OpenMetrics when it names application/openmetrics-text, else the plain text.
// Preferences (q values) are honoured between these three.
Format Negotiate(std::string_view accept, bool protobuf = true);
std::string_view ContentType(Format f);

// The standard process figures (absent when they could not be read).
using ProcessFigures = std::optional<platform::ProcessUsage>;

// The agent's own figures, since it started.
struct AgentFigures {
  struct Device {
    std::string name;
    uint64_t received = 0, captured = 0, kernelDrops = 0, interfaceDrops = 0;
  };
  struct Named {
    std::string name;
    uint64_t value = 0;
  };
  std::vector<Device> devices;
  uint64_t connectionsOpened = 0, connectionsClosed = 0, connectionsEvicted = 0;
  // What the agent could not see (the self-metrics' blind spots, "capture.gaps", "events_dropped.metrics", ...).
  std::vector<Named> blindSpots;
  uint64_t aggregatorSendFailures = 0;
  uint64_t apiRequestFailures = 0;
  ProcessFigures process;
};

// The page in the text formats.
std::string RenderText(const analytics::StoreSnapshot& store, const AgentFigures& agent, Format format);
// The page in the delimited protobuf format (empty when the program was built without it).
std::string RenderProtobuf(const analytics::StoreSnapshot& store, const AgentFigures& agent);

}  // namespace qm::web
