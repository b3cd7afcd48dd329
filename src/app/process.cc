#include "app/process.h"

#include <thread>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/lock.h"
#include "platform/process.h"
#include "platform/signals.h"

namespace qm::app {

namespace {
// The locked file; never closed, so the lock lasts as long as the process.
int gLockFd = -1;
}  // namespace

Error LockProcess(const std::string& dir, const std::string& baseName) {
  if (Error err = platform::MakeDirs(dir)) log::Fatalf("error creating locking directory ({}): {}", dir, err.Message());
  const std::string path = dir.empty() || dir.back() == '/' ? dir + baseName : dir + "/" + baseName;
  Result<int> fd = platform::OpenLockFile(path);
  if (!fd.Ok()) return fd.Err();
  gLockFd = *fd;
  return platform::LockFile_NoBlock(gLockFd);
}

bool IsLockHeld(const Error& err) { return err.Message() == "Cannot lock file"; }

void HandleStandardSignals(log::Logger& l, std::string program, std::string version) {
  (void)platform::CatchInterrupts();
  const std::string name = platform::WaitInterrupt();
  l.Println(program, "version", version, "exiting on", name);
  platform::Exit(0);
}

Error StartStandardSignalHandler(log::Logger& l, std::string program, std::string version) {
  if (Error err = platform::CatchInterrupts()) return err;
  std::thread([&l, program = std::move(program), version = std::move(version)]() mutable {
    HandleStandardSignals(l, std::move(program), std::move(version));
  }).detach();
  return {};
}

bool IsSupervisorChild() {
  std::optional<std::string> v = platform::GetEnv(kSupervisorVariable);
  return v && !v->empty();
}

void LogStdStreams() {
  if (platform::GetEnv(kSupervisorVariable) != "streams:1") return;
  const std::pair<int, const char*> streams[] = {{3, "(stdout)"}, {4, "(stderr)"}};
  for (const auto& [fd, prefix] : streams) {
    Result<std::unique_ptr<platform::Reader>> r = platform::InheritedStream(fd);
    if (!r.Ok()) {
      log::Warnf("cannot copy the supervisor's {} stream: {}", prefix, r.Err().Message());
      continue;
    }
    log::WriteStream(log::kWarn, std::move(r).Value(), prefix).detach();
  }
}

}  // namespace qm::app
