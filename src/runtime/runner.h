// The supervised runner: runs a task's body, restarts it whenever it fails (throws), and ends the process
// when failures keep arriving faster than a limit for longer than a time-out, so that a task stuck in a
// failure loop does not spin for ever while the process looks alive.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace qm {

struct RunOptions {
  double RateLimit = 0;                    // failures per second tolerated; 0 means 1.0
  std::chrono::nanoseconds Timeout{0};     // how long the rate may stay above the limit; 0 means 1 s
  bool PrintStack = false;                 // write each failure to standard error
  std::chrono::nanoseconds RetryDelay{0};  // pause before a restart; 0 or less: none
};

// Exit status of a process whose supervised task gave up.
inline constexpr int kGaveUpStatus = 2;

// Runs body until it returns without throwing; returns the number of failures. Gives up (writes
// "giving up after N errors at R/sec since T" to standard error and ends the process with kGaveUpStatus)
// when the averaged failure rate has stayed above RateLimit for longer than Timeout. Without options:
// rate 1.0, time-out 1 s, no printing, no delay.
int Run(const std::function<void()>& body, const RunOptions* options = nullptr);

}  // namespace qm
