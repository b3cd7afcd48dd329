#include "platform/process.h"

#include <malloc.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace qm::platform {

int ProcessId() { return static_cast<int>(::getpid()); }

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

std::tm UtcTime(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return tm;
}

void Exit(int status) {
  // Like a fatal exit elsewhere: no destructors run while other threads may still be working.
  std::fflush(nullptr);
  ::_exit(status);
}

std::optional<std::string> Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0)
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  return std::max(1, CPU_COUNT(&set));
}

Error MakeNotDumpable() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return Error(fmt::format("prctl(PR_SET_DUMPABLE): {}", std::strerror(errno)));
  }
  // With fs.suid_dumpable=2 the kernel still dumps a process that is not dumpable (for root to read): a core
  // size limit of 0 stops that too.
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) {
    return Error(fmt::format("setrlimit(RLIMIT_CORE): {}", std::strerror(errno)));
  }
  return {};
}

bool IsDumpable() { return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0; }
void ReleaseFreeMemory() { (void)::malloc_trim(0); }

}  // namespace qm::platform
