// The network watchdog. The capture set-up (which devices see which endpoints) is derived once, at start; when
// the host's interfaces or the endpoints' addresses change later, or when the sniffers stop seeing traffic in
// both directions, the agent is capturing the wrong thing. The watchdog notices that, stops every sniffer and
// ends the process with status 0 shortly afterwards, so that a supervisor (systemd, a parent process) starts a
// fresh agent with a fresh set-up. It also bounds the agent's shutdown once the driver asks it to quit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/channel.h"

namespace qm::tcp {

// Ticks the binding signature may stay unresolvable before the agent gives up.
inline constexpr int kWatchdogMaxUnresolvedTicks = 15;
// Ticks without traffic in both directions before the agent restarts (61 minutes at the normal period).
inline constexpr uint32_t kWatchdogMaxInactiveTicks = 61;

struct WatchdogOptions {
  std::chrono::nanoseconds tick = std::chrono::minutes(1);
  // From the quit request to the end of the process.
  std::chrono::nanoseconds quitExitDelay = std::chrono::seconds(10);
  // From a decision to stop (bindings changed, no traffic) to the end of the process.
  std::chrono::nanoseconds abortExitDelay = std::chrono::seconds(20);

  // The binding signature now; empty when it cannot be resolved. Default: capture::computeCurrentBindings
  // over the devices, the binding text and the IPv6 setting given to Watchdog.
  std::function<std::string()> currentBindings;
  // Stops every sniffer's capture loop. Default: nukeAllSniffers.
  std::function<void()> breakSniffers;
  // Ends the process. Default: platform::Exit. A replacement that returns (tests) makes Watchdog return.
  std::function<void(int status)> exit;
};

// The watchdog task: started once by the driver in device mode, not under the supervised runner. The quit
// queue is closed (or receives a value) when the driver shuts down. The inactivity callback may be empty; with
// none, traffic is not watched. Ends the process through options.exit and never returns otherwise.
void Watchdog(const std::vector<std::string>& devices, const std::string& binding, bool supportIPv6, Channel<int>& quit,
              std::function<void()> inactivityCallback, WatchdogOptions options = {});

}  // namespace qm::tcp
