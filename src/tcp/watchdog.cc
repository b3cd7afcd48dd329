#include "tcp/watchdog.h"

#include <fmt/format.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "capture/bindings.h"
#include "log/log.h"
#include "platform/process.h"
#include "runtime/format.h"
#include "tcp/sniffer.h"

namespace qm::tcp {
namespace {

using Clock = std::chrono::steady_clock;

// The forced exit runs on a timer of its own, so that nothing the watchdog or any other task does after the
// decision (a slow callback, a sniffer that does not stop, a shutdown that hangs) can delay the end of the
// process. It fires at most once.
class ScheduledExit {
 public:
  explicit ScheduledExit(std::function<void(int)> exit) : exit_(std::move(exit)) {}
  ScheduledExit(const ScheduledExit&) = delete;
  ScheduledExit& operator=(const ScheduledExit&) = delete;
  ~ScheduledExit() {
    if (thread_.joinable()) thread_.join();
  }

  // Arranges the exit after d; a second call changes nothing.
  void After(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> g(mu_);
    if (scheduled_) return;
    scheduled_ = true;
    deadline_ = Clock::now() + d;
    thread_ = std::thread([this] { fire(); });
  }

  // Brings a scheduled exit forward to now.
  void Now() {
    std::lock_guard<std::mutex> g(mu_);
    deadline_ = Clock::now();
    cv_.notify_all();
  }

  bool Scheduled() const {
    std::lock_guard<std::mutex> g(mu_);
    return scheduled_;
  }
  Clock::time_point Deadline() const {
    std::lock_guard<std::mutex> g(mu_);
    return deadline_;
  }

  // Waits until the exit function has run (it does not return in production).
  void WaitFired() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [&] { return fired_; });
  }

 private:
  void fire() {
    std::unique_lock<std::mutex> lk(mu_);
    while (Clock::now() < deadline_) cv_.wait_until(lk, deadline_);
    lk.unlock();
    exit_(0);
    lk.lock();
    fired_ = true;
    cv_.notify_all();
  }

  std::function<void(int)> exit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
  Clock::time_point deadline_{};
  bool scheduled_ = false;
  bool fired_ = false;
};

// True when responses and requests were both seen since the last call; consumes the flags it saw. A minute
// with requests but no responses keeps the request flag for the next call.
bool consumeActivity() {
  uint64_t seen = 1;
  if (!sniffedResponse.compare_exchange_strong(seen, 0)) return false;
  seen = 1;
  return sniffedRequest.compare_exchange_strong(seen, 0);
}

class WatchdogTask {
 public:
  WatchdogTask(const std::vector<std::string>& devices, const std::string& binding, bool supportIPv6,
               Channel<int>& quit, std::function<void()> callback, WatchdogOptions options)
      : devices_(devices),
        binding_(binding),
        supportIPv6_(supportIPv6),
        quit_(quit),
        callback_(std::move(callback)),
        options_(std::move(options)),
        exit_(options_.exit) {}

  ~WatchdogTask() {
    if (nuker_.joinable()) nuker_.join();
  }

  void Run() {
    try {
      watch();
    } catch (const std::exception& e) {
      failed(e.what());
    } catch (...) {
      failed("unknown failure");
    }
    // Once an exit is scheduled nothing else is left to do: the process ends at its time.
    if (exit_.Scheduled()) exit_.WaitFired();
  }

 private:
  void failed(const char* what) {
    log::Warn("Network watchdog failed: ", what);
    if (exit_.Scheduled()) exit_.Now();
  }

  std::string changedMessage(const std::string& from, const std::string& to) const {
    return fmt::format("Bindings ([{}]/{}/{}) changed from {{{}}} to {{{}}}", fmt::join(devices_, " "), binding_,
                       BoolText(supportIPv6_), from, to);
  }

  // Breaking a capture loop never waits for it, but it runs apart anyway so that the watchdog's own steps do
  // not depend on the sniffers' lock.
  void startBreakingSniffers() {
    if (nuker_.joinable()) return;
    nuker_ = std::thread([f = options_.breakSniffers] {
      try {
        f();
      } catch (...) {
      }
    });
  }

  void watch() {
    std::string origBindings = options_.currentBindings();
    uint32_t inactivityMinutes = 0;
    int retry = 0;
    log::Debug("Network watchdog started");
    Clock::time_point nextTick = Clock::now() + options_.tick;
    for (;;) {
      const std::optional<int> req = quit_.ReceiveUntil(nextTick);
      if (req || quit_.Closed()) {
        log::Debug("Network watchdog was asked to quit");
        exit_.After(options_.quitExitDelay);
        startBreakingSniffers();
        return;
      }
      if (Clock::now() < nextTick) continue;
      nextTick += options_.tick;
      // A stalled host (suspend, overload) skips the missed ticks instead of running them back to back.
      if (const auto now = Clock::now(); nextTick <= now) nextTick = now + options_.tick;

      std::string abortMsg;
      bool abortDueToInactivity = false;
      const std::string curBindings = options_.currentBindings();
      if (origBindings.empty()) {
        if (curBindings.empty()) {
          if (++retry >= kWatchdogMaxUnresolvedTicks) abortMsg = "Could not resolve bindings";
        } else {
          origBindings = curBindings;
          retry = 0;
        }
      } else if (curBindings == origBindings) {
        retry = 0;
      } else if (curBindings.empty()) {
        if (++retry >= kWatchdogMaxUnresolvedTicks) abortMsg = changedMessage(origBindings, "unresolvable");
      } else {
        abortMsg = changedMessage(origBindings, curBindings);
      }

      if (callback_) {
        if (consumeActivity()) {
          inactivityMinutes = 0;
        } else if (++inactivityMinutes >= kWatchdogMaxInactiveTicks) {
          abortMsg = fmt::format("No sniffer activity in {} minutes, forcing agent exit", inactivityMinutes);
          abortDueToInactivity = true;
        } else {
          log::Debugln("Network watchdog inactivityMinutes =", inactivityMinutes);
        }
      }

      if (!abortMsg.empty()) {
        stop(abortMsg, abortDueToInactivity);
        return;
      }
    }
  }

  void stop(const std::string& abortMsg, bool dueToInactivity) {
    log::Warn(abortMsg);
    exit_.After(options_.abortExitDelay);
    if (dueToInactivity) callback_();
    startBreakingSniffers();
    // The driver closes the quit queue once its own sniffer has returned; the exit comes at its time either way.
    if (quit_.ReceiveUntil(exit_.Deadline()) || quit_.Closed()) log::Debug("BreakLoop worked");
  }

  const std::vector<std::string>& devices_;
  const std::string& binding_;
  const bool supportIPv6_;
  Channel<int>& quit_;
  std::function<void()> callback_;
  WatchdogOptions options_;
  ScheduledExit exit_;
  std::thread nuker_;
};

}  // namespace

void Watchdog(const std::vector<std::string>& devices, const std::string& binding, bool supportIPv6, Channel<int>& quit,
              std::function<void()> inactivityCallback, WatchdogOptions options) {
  if (!options.currentBindings) {
    options.currentBindings = [&devices, &binding, supportIPv6] {
      return capture::computeCurrentBindings(devices, binding, supportIPv6);
    };
  }
  if (!options.breakSniffers) options.breakSniffers = [] { nukeAllSniffers(); };
  if (!options.exit) options.exit = [](int status) { platform::Exit(status); };
  WatchdogTask task(devices, binding, supportIPv6, quit, std::move(inactivityCallback), std::move(options));
  task.Run();
}

}  // namespace qm::tcp
