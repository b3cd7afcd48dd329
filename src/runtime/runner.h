// The supervised runner: runs a task's body, restarts it whenever it fails (throws), and ends the process
// when failures keep arriving faster than a limit for longer than a time-out, so that a task stuck in a
// failure loop does not spin for ever while the process looks alive.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace qm {

// The shortest pause before a failed task is started again, whatever the failure and the options: a task
// that fails at once on every start is restarted a few times per second, not in a tight loop.
inline constexpr std::chrono::milliseconds kMinRestartPause{250};
// Failures closer together than this belong to one burst, of which only the first is written.
inline constexpr std::chrono::seconds kFailureBurstGap{10};

struct RunOptions {
  double RateLimit = 0;                    // failures per second tolerated; 0 means 1.0
  std::chrono::nanoseconds Timeout{0};     // how long the rate may stay above the limit; 0 means 1 s
  bool PrintStack = false;                 // write the first failure of each burst to standard error
  std::chrono::nanoseconds RetryDelay{0};  // pause before a restart; never less than MinRestartPause
  std::chrono::nanoseconds MinRestartPause{kMinRestartPause};
  std::chrono::nanoseconds FailureBurstGap{kFailureBurstGap};
};

// Exit status of a process whose supervised task gave up.
inline constexpr int kGaveUpStatus = 2;

// Runs body until it returns without throwing; returns the number of failures. Each restart waits
// RetryDelay, at least MinRestartPause. Gives up (writes "giving up after N errors at R/sec since T" to
// standard error and ends the process with kGaveUpStatus) when the averaged failure rate has stayed above
// RateLimit for longer than Timeout. With PrintStack, the first failure of a burst is written, with the
// count of the previous burst's failures that were not. Without options: rate 1.0, time-out 1 s, no
// printing, the least pause.
int Run(const std::function<void()>& body, const RunOptions* options = nullptr);

}  // namespace qm
