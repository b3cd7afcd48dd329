#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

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
// Names the calling thread, so that `ps -L`, top and /proc/PID/task/*/comm tell the agent's threads apart.
// The kernel keeps the first 15 bytes.
void NameThisThread(std::string_view name);

// Marks the process as not dumpable and sets its core size limit to 0: no core dump is written for it and
// other processes of its user cannot attach to it or read its memory, so that the credentials it holds stay
// inside. Kept for the life of the process.
Error MakeNotDumpable();
// Whether the process may be dumped (a core file, another process reading its memory).
bool IsDumpable();
// Hands memory that the process freed but the allocator kept back to the system.
void ReleaseFreeMemory();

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
