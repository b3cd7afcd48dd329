#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "runtime/error.h"

namespace qm::platform {

int ProcessId();
// Broken-down local and UTC time of a Unix time.
std::tm LocalTime(std::time_t t);
std::tm UtcTime(std::time_t t);
[[noreturn]] void Exit(int status);
// The value of an environment variable; none when it is not set.
std::optional<std::string> Getenv(const std::string& name);
// Processors this process may run on.
int UsableProcessors();
// Lets the process's threads (present and future) run on at most n of the processors it may use now, the
// first n of them; no change when n is not below that count. Returns the count it may use afterwards.
Result<int> LimitProcessors(int n);

// The figures a monitor reads about a process: CPU time (user and system), memory, start time and file
// descriptors.
struct ProcessUsage {
  double cpuSeconds = 0;
  double residentBytes = 0;
  double virtualBytes = 0;
  double startTimeSeconds = 0;  // since the Unix epoch
  double openFds = 0;
  double maxFds = 0;
};
Result<ProcessUsage> OwnProcessUsage();

}  // namespace qm::platform
