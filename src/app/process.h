// Process-level facilities of the agent: the lock that keeps a second instance for the same host from
// running, the handler that ends the process on an interrupt, and the detection of a supervising parent
// together with the copying of that parent's output streams into the log.
#pragma once

#include <string>
#include <string_view>

#include "log/log.h"
#include "runtime/error.h"

namespace qm::app {

// The environment variable a supervising parent sets in its child.
inline constexpr const char* kSupervisorVariable = "__QM_SUPERVISOR";

// Creates dir (and parents, 0755; failure is fatal) and takes the exclusive lock on dir/baseName. The file
// stays open and locked until the process ends. Fails with "Cannot lock file" when another process holds it.
Error LockProcess(const std::string& dir, const std::string& baseName);
// True for the error of a lock that another process holds, false for a lock file that could not be opened.
bool IsLockHeld(const Error& err);

// Waits for SIGINT or SIGTERM; on the first one writes "<program> version <version> exiting on <signal>"
// through l and ends the process with status 0. No shutdown sequence runs.
[[noreturn]] void HandleStandardSignals(log::Logger& l, std::string program, std::string version);
// Catches the signals at once, then runs HandleStandardSignals on a task of its own.
Error StartStandardSignalHandler(log::Logger& l, std::string program, std::string version);

// True when a supervising parent started this process (the variable exists with a non-empty value).
bool IsSupervisorChild();
// When the supervisor hands over its streams ("streams:1"), copies inherited descriptors 3 and 4 into the
// log at WARN, prefixed "(stdout)" and "(stderr)".
void LogStdStreams();

}  // namespace qm::app
