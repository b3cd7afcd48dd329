#include "platform/process.h"

#include <dirent.h>
#include <malloc.h>
#include <fmt/format.h>
#include <sched.h>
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

Result<int> LimitProcessors(int n) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) {
    return Error(fmt::format("read processor affinity: {}", std::strerror(errno)));
  }
  const int usable = CPU_COUNT(&set);
  if (n < 1 || n >= usable) return usable;
  cpu_set_t kept;
  CPU_ZERO(&kept);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; cpu++) {
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &kept);
      taken++;
    }
  }
  // The mask is per thread: set it on the calling thread (which every later thread inherits it from) and on
  // every thread already running.
  if (::sched_setaffinity(0, sizeof kept, &kept) != 0) {
    return Error(fmt::format("set processor affinity: {}", std::strerror(errno)));
  }
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(tasks)) {
      const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
      if (tid > 0) (void)::sched_setaffinity(tid, sizeof kept, &kept);
    }
    ::closedir(tasks);
  }
  return taken;
}

void ReleaseFreeMemory() { (void)::malloc_trim(0); }

}  // namespace qm::platform
