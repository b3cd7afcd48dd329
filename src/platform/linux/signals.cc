// Caught signals travel through a pipe: the handler only writes the signal number (async-signal-safe), and
// the waiting task reads it. Unlike a blocked-signal wait, this works however many threads already exist.
#include "platform/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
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

// Makes the pipe and routes the signals to OnSignal. `nonBlockingWrites`: a burst of these signals must never
// block the handler (the waiting task needs one byte, not one per signal).
Error Install(int (&pipe)[2], std::initializer_list<int> signals, bool nonBlockingWrites) {
  if (::pipe2(pipe, O_CLOEXEC) != 0 || (nonBlockingWrites && ::fcntl(pipe[1], F_SETFL, O_NONBLOCK) != 0)) {
    return Error(fmt::format("pipe: {}", std::strerror(errno)));
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : signals) {
    if (::sigaction(sig, &sa, nullptr) != 0) return Error(fmt::format("sigaction: {}", std::strerror(errno)));
  }
  return {};
}

}  // namespace

Error CatchInterrupts() {
  static std::once_flag once;
  static Error installed;
  std::call_once(once, [] { installed = Install(gPipe, {SIGINT, SIGTERM}, false); });
  return installed;
}

std::string WaitInterrupt() { return ReadSignal(gPipe[0]) == SIGTERM ? "terminated" : "interrupt"; }

Error CatchHangups() {
  static std::once_flag once;
  static Error installed;
  std::call_once(once, [] { installed = Install(gHupPipe, {SIGHUP}, true); });
  return installed;
}

CaughtSignal WaitSignal(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{gPipe[0], POLLIN, 0}, {gHupPipe[0], POLLIN, 0}};  // a negative fd is skipped
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int wait = -1;
    if (timeout.count() >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      wait = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    const int n = ::poll(fds, 2, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // With neither pipe (nothing caught) poll just sleeps; an error is a pause before asking again.
      if (timeout.count() >= 0) return CaughtSignal::kNone;
      continue;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      return ReadSignal(gPipe[0]) == SIGTERM ? CaughtSignal::kTerminate : CaughtSignal::kInterrupt;
    }
    if ((fds[1].revents & POLLIN) != 0) {
      (void)ReadSignal(gHupPipe[0]);
      return CaughtSignal::kHangup;
    }
  }
}

std::string InterruptName(CaughtSignal s) { return s == CaughtSignal::kTerminate ? "terminated" : "interrupt"; }

}  // namespace qm::platform
