/*
 * Calls a body in a loop, turning each exception into a failure that feeds two separate
 * judgements. One is a moving average of the failure rate, which ends the process once it has
 * stayed too high; the other groups failures into bursts, so that a loop of them does not flood
 * standard error. A normal return of the body is the only way back to the caller.
 */
#include "runtime/runner.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <thread>

#include "runtime/moving_average.h"

namespace qm {

namespace {

using Clock = std::chrono::system_clock;

// Date, time with fractional seconds, zone offset and zone name, such as
// 2026-12-15 06:30:00.123456789 +0100 CET.
std::string TimeText(Clock::time_point t) {
  const std::time_t secs = Clock::to_time_t(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - Clock::from_time_t(secs)).count();
  const std::tm tm = fmt::localtime(secs);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}.{:09d} {:%z %Z}", tm, nanos, tm);
}

void WriteError(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string FailureText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

int Run(const std::function<void()>& body, const RunOptions* options) {
  RunOptions opts = options ? *options : RunOptions{1.0, std::chrono::seconds(1), false, {}};
  const std::chrono::nanoseconds pause = std::max(opts.RetryDelay, opts.MinRestartPause);
  if (opts.RateLimit == 0) opts.RateLimit = 1.0;
  if (opts.Timeout.count() == 0) opts.Timeout = std::chrono::seconds(1);

  auto avg = NewMovingAverage(std::chrono::duration<double>(opts.Timeout).count());
  Clock::time_point before = Clock::now();
  Clock::time_point startAboveLimit{};
  bool belowLimit = true;
  bool beforeTimeout = true;
  int totalPanics = 0;
  Clock::time_point lastFailure{};
  int unshown = 0;  // failures of the current burst that were not written
  for (;;) {
    std::exception_ptr failure;
    try {
      body();
      return totalPanics;
    } catch (...) {
      failure = std::current_exception();
    }
    totalPanics++;
    const Clock::time_point after = Clock::now();
    // The interval covers the body's run and the pause before it, so a body that works for 20 s
    // before failing adds a rate of only 0.05 per second.
    const double duration = std::chrono::duration<double>(after - before).count();
    // The system clock can stand still or be set back; such an interval gives no usable rate and
    // leaves the limit state as it was.
    if (duration > 0) {
      avg->Add(1 / duration);
      if (avg->Value() > opts.RateLimit) {
        // Only the crossing sets the start. With a time-out of 1 s and a crossing at 10.0 s, a
        // failure at 10.8 s is still tolerated, while one at 11.0 s gives up if the average is
        // still above the limit.
        if (belowLimit) startAboveLimit = after;
        beforeTimeout = after < startAboveLimit + opts.Timeout;
        belowLimit = false;
      } else {
        belowLimit = true;
      }
    }
    before = after;
    if (!belowLimit && !beforeTimeout) {
      WriteError(fmt::format("giving up after {} errors at {:.2f}/sec since {}\n", totalPanics, avg->Value(),
                             TimeText(startAboveLimit)));
      // Ends the process without running destructors or exit handlers, so other threads' objects
      // are not torn down under them.
      std::_Exit(kGaveUpStatus);
    }
    if (opts.PrintStack) {
      // C++ exceptions carry no stack trace; the failure's text names where it came from.
      if (totalPanics == 1 || after - lastFailure >= opts.FailureBurstGap) {
        const std::tm tm = fmt::localtime(Clock::to_time_t(after));
        const std::string before =
            unshown > 0 ? fmt::format(" (after {} more failures in the previous burst)", unshown) : "";
        WriteError(fmt::format("{:%Y/%m/%d %H:%M:%S} [robustly] {}{}\n", tm, FailureText(failure), before));
        unshown = 0;
      } else {
        unshown++;
      }
    }
    // Moves on with unwritten failures too: with a gap of 10 s, failures 3 s apart stay one burst
    // however long they last.
    lastFailure = after;
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
}

}  // namespace qm
