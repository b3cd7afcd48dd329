// A small program for the lock and signal tests: takes the process lock for <dir> <base name>, installs the
// interrupt handler, copies a supervisor's streams into the log, says "locked" and waits to be interrupted.
#include <chrono>
#include <cstdio>
#include <thread>

#include "app/process.h"
#include "log/log.h"

int main(int argc, char** argv) {
  using namespace qm;
  if (argc != 3) {
    std::fprintf(stderr, "usage: app_lock_peer DIR BASENAME\n");
    return 2;
  }
  if (Error err = app::LockProcess(argv[1], argv[2])) {
    std::fprintf(stderr, "lock: %s\n", err.Message().c_str());
    return 1;
  }
  if (Error err = app::StartStandardSignalHandler(log::GetOutput(), "app_lock_peer", "0.1")) {
    std::fprintf(stderr, "signals: %s\n", err.Message().c_str());
    return 1;
  }
  app::LogStdStreams();
  std::printf("locked supervised=%s\n", app::IsSupervisorChild() ? "true" : "false");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
