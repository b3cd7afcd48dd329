// The interrupt signals that end the agent: SIGINT (the terminal's interrupt) and SIGTERM (a service
// manager's stop request); and the hang-up signal, which asks it to reopen its log files.
#pragma once

#include <chrono>
#include <string>

#include "runtime/error.h"

namespace qm::platform {

// From now on both signals are caught instead of ending the process; idempotent.
Error CatchInterrupts();
// Waits for the next caught signal and returns its name: "interrupt" or "terminated".
std::string WaitInterrupt();

// From now on SIGHUP (what log rotation scripts send) is caught instead of ending the process; idempotent.
Error CatchHangups();

// Both kinds on one task: waits up to `timeout` (negative: without limit) for the next signal caught by
// CatchInterrupts or CatchHangups, whichever comes first.
enum class CaughtSignal { kNone, kInterrupt, kTerminate, kHangup };  // kNone: the time ran out
CaughtSignal WaitSignal(std::chrono::milliseconds timeout);
// "interrupt" or "terminated", as WaitInterrupt names them.
std::string InterruptName(CaughtSignal s);

}  // namespace qm::platform
