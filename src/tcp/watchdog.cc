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

namespace {

// True when responses and requests were both seen since the last call; consumes the flags it saw. A minute
// with requests but no responses keeps the request flag for the next call.
bool consumeActivity() {
  uint64_t seen = 1;
  if (!sniffedResponse.compare_exchange_strong(seen, 0)) return false;
  seen = 1;
  return sniffedRequest.compare_exchange_strong(seen, 0);
}

}  // namespace

NetWatchdog::NetWatchdog(const std::vector<std::string>& devices, const std::string& binding, bool supportIPv6,
                         std::function<void()> inactivityCallback, WatchdogOptions options)
    : devices_(devices),
      binding_(binding),
      supportIPv6_(supportIPv6),
      callback_(std::move(inactivityCallback)),
      options_(std::move(options)) {
  if (!options_.currentBindings) {
    options_.currentBindings = [this] { return capture::computeCurrentBindings(devices_, binding_, supportIPv6_); };
  }
  if (!options_.breakSniffers) options_.breakSniffers = [] { nukeAllSniffers(); };
  if (!options_.exit) options_.exit = [](int status) { platform::Exit(status); };
  exit_ = std::make_unique<ScheduledExit>(options_.exit);
}

NetWatchdog::~NetWatchdog() {
  std::lock_guard<std::mutex> g(mu_);
  if (nuker_.joinable()) nuker_.join();
}

std::string NetWatchdog::changedMessage(const std::string& from, const std::string& to) const {
  return fmt::format("Bindings ([{}]/{}/{}) changed from {{{}}} to {{{}}}", fmt::join(devices_, " "), binding_,
                     BoolText(supportIPv6_), from, to);
}

// Breaking a capture loop never waits for it, but it runs apart anyway so that the watchdog's own steps do not
// depend on the sniffers' lock.
void NetWatchdog::startBreakingSniffers() {
  if (nuker_.joinable()) return;
  nuker_ = std::thread([f = options_.breakSniffers] {
    try {
      f();
    } catch (...) {
    }
  });
}

void NetWatchdog::Start() {
  origBindings_ = options_.currentBindings();
  log::Debug("Network watchdog started");
}

bool NetWatchdog::Check() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (stopping_) return false;
  }
  try {
    // Outside the lock: resolving a host name may take a while, and Quit must not wait for it.
    const std::string curBindings = options_.currentBindings();
    std::unique_lock<std::mutex> lk(mu_);
    if (stopping_) return false;
    std::string abortMsg;
    bool abortDueToInactivity = false;
    if (origBindings_.empty()) {
      if (curBindings.empty()) {
        if (++retry_ >= kWatchdogMaxUnresolvedTicks) abortMsg = "Could not resolve bindings";
      } else {
        origBindings_ = curBindings;
        retry_ = 0;
      }
    } else if (curBindings == origBindings_) {
      retry_ = 0;
    } else if (curBindings.empty()) {
      if (++retry_ >= kWatchdogMaxUnresolvedTicks) abortMsg = changedMessage(origBindings_, "unresolvable");
    } else {
      abortMsg = changedMessage(origBindings_, curBindings);
    }

    if (callback_) {
      if (consumeActivity()) {
        inactivityMinutes_ = 0;
      } else if (++inactivityMinutes_ >= kWatchdogMaxInactiveTicks) {
        abortMsg = fmt::format("No sniffer activity in {} minutes, forcing agent exit", inactivityMinutes_);
        abortDueToInactivity = true;
      } else {
        log::Debugln("Network watchdog inactivityMinutes =", inactivityMinutes_);
      }
    }
    if (abortMsg.empty()) return true;

    stopping_ = true;
    log::Warn(abortMsg);
    exit_->After(options_.abortExitDelay);
    if (abortDueToInactivity) {
      lk.unlock();  // the callback reports to the API; Quit need not wait for that
      callback_();
      lk.lock();
    }
    startBreakingSniffers();
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> g(mu_);
    failed(e.what());
  } catch (...) {
    std::lock_guard<std::mutex> g(mu_);
    failed("unknown failure");
  }
  return false;
}

// A failure inside the checks ends the watchdog; once an exit is scheduled it comes at once.
void NetWatchdog::failed(const char* what) {
  stopping_ = true;
  log::Warn("Network watchdog failed: ", what);
  if (exit_->Scheduled()) exit_->Now();
}

void NetWatchdog::Quit() {
  std::lock_guard<std::mutex> g(mu_);
  stopping_ = true;  // a check that ends after this decides nothing more
  if (exit_->Scheduled()) {
    // The driver's shutdown began once the sniffers were broken; the exit comes at its time either way.
    log::Debug("BreakLoop worked");
    return;
  }
  log::Debug("Network watchdog was asked to quit");
  exit_->After(options_.quitExitDelay);
  startBreakingSniffers();
}

std::optional<Clock::time_point> NetWatchdog::ExitAt() const {
  if (!exit_->Scheduled()) return std::nullopt;
  return exit_->Deadline();
}

void NetWatchdog::WaitExit() {
  if (exit_->Scheduled()) exit_->WaitFired();
}

void Watchdog(const std::vector<std::string>& devices, const std::string& binding, bool supportIPv6, Channel<int>& quit,
              std::function<void()> inactivityCallback, WatchdogOptions options) {
  const auto tick = options.tick;
  NetWatchdog dog(devices, binding, supportIPv6, std::move(inactivityCallback), std::move(options));
  try {
    dog.Start();
  } catch (const std::exception& e) {
    log::Warn("Network watchdog failed: ", e.what());
    return;
  } catch (...) {
    log::Warn("Network watchdog failed: ", "unknown failure");
    return;
  }
  Clock::time_point nextTick = Clock::now() + tick;
  for (;;) {
    // After a decision to stop, the quit request is still awaited (for its log line) until the exit's time.
    const Clock::time_point until = dog.ExitAt().value_or(nextTick);
    const std::optional<int> req = quit.ReceiveUntil(until);
    if (req || quit.Closed()) {
      dog.Quit();
      break;
    }
    if (dog.ExitAt()) break;
    if (Clock::now() < nextTick) continue;
    nextTick += tick;
    // A stalled host (suspend, overload) skips the missed ticks instead of running them back to back.
    if (const auto now = Clock::now(); nextTick <= now) nextTick = now + tick;
    if (!dog.Check() && !dog.ExitAt()) return;  // failed before any exit was scheduled: the task just ends
  }
  // Once an exit is scheduled nothing else is left to do: the process ends at its time.
  dog.WaitExit();
}

}  // namespace qm::tcp
