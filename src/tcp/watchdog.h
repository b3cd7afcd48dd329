// The network watchdog. The capture set-up (which devices see which endpoints) is derived once, at start; when
// the host's interfaces or the endpoints' addresses change later, or when the sniffers stop seeing traffic in
// both directions, the agent is capturing the wrong thing. The watchdog notices that, stops every sniffer and
// ends the process with status 0 shortly afterwards, so that a supervisor (systemd, a parent process) starts a
// fresh agent with a fresh set-up. It also bounds the agent's shutdown once the driver asks it to quit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

class ScheduledExit;

// The watchdog's decisions as steps, for a task that already wakes regularly (the agent's clock): Check at
// every tick of options.tick, Quit when the driver shuts down (from another task: Quit never waits for a
// Check under way). Neither waits for the capture: the sniffers are broken, and the process ended at its
// time, by tasks of their own. Check itself waits only for the binding signature (a host name in the
// bindings is resolved again).
class NetWatchdog {
 public:
  // The inactivity callback may be empty; with none, traffic is not watched. The references must outlive it.
  NetWatchdog(const std::vector<std::string>& devices, const std::string& binding, bool supportIPv6,
              std::function<void()> inactivityCallback, WatchdogOptions options = {});
  ~NetWatchdog();
  NetWatchdog(const NetWatchdog&) = delete;
  NetWatchdog& operator=(const NetWatchdog&) = delete;

  // Takes the binding signature accepted as current.
  void Start();
  // One tick's checks. False once the watchdog has decided to stop the agent (the exit is scheduled); later
  // calls then do nothing.
  bool Check();
  // The driver's shutdown: the exit in options.quitExitDelay (unless one is scheduled already) and every
  // sniffer broken.
  void Quit();
  // The time of the scheduled exit, if any.
  std::optional<std::chrono::steady_clock::time_point> ExitAt() const;
  // Waits until the scheduled exit has run (it does not return in production).
  void WaitExit();

 private:
  std::string changedMessage(const std::string& from, const std::string& to) const;
  void startBreakingSniffers();
  void failed(const char* what);

  const std::vector<std::string>& devices_;
  const std::string& binding_;
  const bool supportIPv6_;
  std::function<void()> callback_;
  WatchdogOptions options_;
  std::unique_ptr<ScheduledExit> exit_;
  std::mutex mu_;  // the state below: Check and Quit may come from different tasks
  std::thread nuker_;
  std::string origBindings_;
  uint32_t inactivityMinutes_ = 0;
  int retry_ = 0;
  bool stopping_ = false;
};

// The watchdog as a task of its own: Start, then Check at every tick until it decides to stop or the quit
// queue is closed (or receives a value), which is Quit. Ends the process through options.exit and never
// returns otherwise.
void Watchdog(const std::vector<std::string>& devices, const std::string& binding, bool supportIPv6, Channel<int>& quit,
              std::function<void()> inactivityCallback, WatchdogOptions options = {});

}  // namespace qm::tcp
