#include "platform/process.h"

#include <dirent.h>
#include <fmt/format.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

void NameThisThread(std::string_view name) {
  // The kernel refuses longer names instead of cutting them.
  char buf[16] = {};
  name.copy(buf, sizeof buf - 1);
  (void)::pthread_setname_np(::pthread_self(), buf);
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
Result<ProcessUsage> OwnProcessUsage() {
  ProcessUsage u;
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The command name (field 2) is in parentheses and may hold blanks; the fields after it are plain.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return Error("cannot read /proc/self/stat");
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  std::vector<std::string> v;
  while (fields >> f) v.push_back(f);
  // Counted from field 3 (state): utime 14, stime 15, starttime 22, vsize 23, rss 24.
  if (v.size() < 22) return Error("short /proc/self/stat");
  const double ticks = double(sysconf(_SC_CLK_TCK));
  const double page = double(sysconf(_SC_PAGESIZE));
  u.cpuSeconds = (std::strtod(v[11].c_str(), nullptr) + std::strtod(v[12].c_str(), nullptr)) / ticks;
  u.virtualBytes = std::strtod(v[20].c_str(), nullptr);
  u.residentBytes = std::strtod(v[21].c_str(), nullptr) * page;
  std::ifstream boot("/proc/stat");
  for (std::string line; std::getline(boot, line);) {
    if (line.rfind("btime ", 0) == 0) {
      u.startTimeSeconds = std::strtod(line.c_str() + 6, nullptr) + std::strtod(v[19].c_str(), nullptr) / ticks;
      break;
    }
  }
  if (DIR* d = opendir("/proc/self/fd")) {
    int n = 0;
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') n++;
    }
    closedir(d);
    u.openFds = n - 1;  // not counting the listing's own descriptor
  }
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) u.maxFds = double(lim.rlim_cur);
  return u;
}

}  // namespace qm::platform
