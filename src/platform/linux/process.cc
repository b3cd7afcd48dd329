#include "platform/process.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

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

}  // namespace qm::platform
