// The agent driver: takes the process lock, announces the start, creates every queue that joins the
// long-running tasks, starts those tasks, runs one connection sniffer per capture device that sees the
// binding (or one over a capture file) until they stop, and then shuts the tasks down in dependency order so
// that everything already counted reaches the aggregator before the process ends.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/options.h"
#include "config/config.h"
#include "mysql/query_event.h"
#include "tcp/sniffer.h"

namespace qm::app {

// How long an interrupted agent may spend on its ordered shutdown before it ends regardless.
inline constexpr std::chrono::seconds kInterruptShutdownLimit{5};
// How long the shutdown waits for one task whose work depends on a peer (API, sibling agent).
inline constexpr std::chrono::seconds kPeerShutdownLimit{5};

struct DriverInputs {
  const config::Config* config = nullptr;  // Name, Version, CurrentConfig
  const AgentOptions* options = nullptr;   // after ConfigInit
  std::string godeps;                      // the build description, for check-in
  bool measureConnectionLatency = true;
  tcp::TcpConnectionHandlerFactory factory;  // one decoder per tracked connection
  // When given and there are several captures, each capture's decoders come from here instead, counting the
  // statements they decode into the given counter (reported per device at exit). A single capture is
  // counted by the query-event queue itself.
  std::function<tcp::TcpConnectionHandlerFactory(std::shared_ptr<std::atomic<uint64_t>>)> countingFactory;
  std::shared_ptr<mysql::QueryEventQueue> queryEvents;  // what every decoder sends to; closed by the driver
};

// Runs the agent until its sniffers stop (end of the capture file, the watchdog, an interrupt) and the
// ordered shutdown is over; then returns. Failures that leave nothing to run end the process.
void RunSnifferAgent(const DriverInputs& in);

// The line logged at exit for one capture (a device, or a capture file when isFile): what it saw.
std::string CaptureReport(const std::string& name, bool isFile, const capture::Stat& stats, uint64_t statements);

// The start banner's text for the given options.
std::string StartBanner(const config::Config& c, const AgentOptions& a);

}  // namespace qm::app
