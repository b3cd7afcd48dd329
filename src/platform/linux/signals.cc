// Caught signals travel through a pipe: the handler only writes the signal number (async-signal-safe), and
// the waiting task reads it. Unlike a blocked-signal wait, this works however many threads already exist.
#include "platform/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace qm::platform {

namespace {

int gPipe[2] = {-1, -1};
int gHupPipe[2] = {-1, -1};

void OnSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(sig == SIGHUP ? gHupPipe[1] : gPipe[1], &b, 1);
  errno = saved;
}

// Reads one signal number from the pipe; waits for ever when there is none.
unsigned char ReadSignal(int fd) {
  unsigned char b = 0;
  for (;;) {
    ssize_t n = ::read(fd, &b, 1);
    if (n == 1) return b;
    if (n < 0 && errno == EINTR) continue;
    ::pause();  // no pipe: nothing can arrive
  }
}

}  // namespace

Error CatchInterrupts() {
  static std::mutex mu;
  static Error installed;
  static bool done = false;
  std::lock_guard<std::mutex> g(mu);
  if (done) return installed;
  done = true;
  if (::pipe2(gPipe, O_CLOEXEC) != 0) {
    installed = Error(fmt::format("pipe: {}", std::strerror(errno)));
    return installed;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM}) {
    if (::sigaction(sig, &sa, nullptr) != 0) {
      installed = Error(fmt::format("sigaction: {}", std::strerror(errno)));
      return installed;
    }
  }
  return {};
}

std::string WaitInterrupt() { return ReadSignal(gPipe[0]) == SIGTERM ? "terminated" : "interrupt"; }

Error CatchHangups() {
  static std::mutex mu;
  static Error installed;
  static bool done = false;
  std::lock_guard<std::mutex> g(mu);
  if (done) return installed;
  done = true;
  // A large number of hang-ups in a row must never block the handler: the write end does not wait.
  if (::pipe2(gHupPipe, O_CLOEXEC) != 0 || ::fcntl(gHupPipe[1], F_SETFL, O_NONBLOCK) != 0) {
    installed = Error(fmt::format("pipe: {}", std::strerror(errno)));
    return installed;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGHUP, &sa, nullptr) != 0) {
    installed = Error(fmt::format("sigaction: {}", std::strerror(errno)));
    return installed;
  }
  return {};
}

void WaitHangup() { (void)ReadSignal(gHupPipe[0]); }

}  // namespace qm::platform
