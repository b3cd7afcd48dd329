// Check-in: every long-running task reports its state changes into one table (Update); a task that wakes
// every second anyway (digest registration) sends the table with the process's identity to the API about
// once a minute, at a second of the minute derived from the host id so that many hosts do not all call at
// once. Also the one start-up event.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/api_client.h"
#include "runtime/channel.h"
#include "runtime/telemetry.h"

namespace qm::checkin {

inline constexpr std::string_view kStarted = "Started";
inline constexpr std::string_view kOK = "OK";
inline constexpr std::string_view kWarn = "Warn";
inline constexpr std::string_view kError = "Error";
inline constexpr std::string_view kExited = "Exited";

class Checkin {
 public:
  // Fills the identity sent at every check-in and remembers the agent's name and the API client.
  void Setup(std::string agentName, std::string version, std::string_view buildDescription,
             std::shared_ptr<api::Client> client);
  // Stores a task's new status with the current time ("Exited" is refined by the previous status). Never
  // blocks on the network.
  void Update(std::string_view task, std::string_view status, std::string_view event);
  // One check-in: the table as it is now, sent outside the lock; the outcome is logged.
  void Send(uint64_t host);
  // Checks in at the first call and then once a minute (NextCheckin): a call at `now` before the next
  // check-in's time does nothing. Called from one task at a time.
  void SendIfDue(uint64_t host, telemetry::Ts now);

  // The body the next check-in would send.
  api::AgentStatus Snapshot() const;

 private:
  mutable std::mutex mux_;
  api::AgentStatus checkinData_;
  std::map<std::string, api::AgentTaskStatus, std::less<>> tasks_;
  std::string agentName_;
  std::shared_ptr<api::Client> apiClient_;
  telemetry::Ts next_{0};  // when SendIfDue checks in next; 0: at once
};

// The process-wide check-in table and the shortcuts to it.
Checkin& Default();
void Setup(std::string agentName, std::string version, std::string_view buildDescription,
           std::shared_ptr<api::Client> client);
void Update(std::string_view task, std::string_view status, std::string_view event);
void Send(uint64_t host);
void SendIfDue(uint64_t host, telemetry::Ts now);

// The status stored when a task reports "Exited" after the given previous status (empty: none).
std::string_view ExitedStatus(std::string_view previous);
// The source revision: the last blank-separated word of a build description; empty without a blank after the
// first character.
std::string ShaOf(std::string_view buildDescription);
// When a host checks in next after a check-in at now: a fixed second of the next whole minute.
telemetry::Ts NextCheckin(telemetry::Ts now, uint64_t host);

// Posts the "Agent Startup" event once; logs the outcome.
void SendStartupEvent(api::Client& client, uint64_t host, std::string_view agentName, std::string_view version);

}  // namespace qm::checkin
