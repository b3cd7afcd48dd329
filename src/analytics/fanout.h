// Copies every query event to several consumers (the per-second metrics and the sampling task), each
// through its own bounded queue, so that a slow consumer can be told apart from a slow capture.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "mysql/query_event.h"

namespace qm::analytics {

using QueryEventQueuePtr = std::shared_ptr<mysql::QueryEventQueue>;

// The most events a consumer takes from its queue at once (one lock of the queue per block).
inline constexpr size_t kEventBlock = 64;

// The agent's consumers, in the order of the fan-out's outputs. Drops are counted per output under these
// names; outputs past the last name are counted with it.
inline constexpr std::array<std::string_view, 3> kConsumers = {"metrics", "sampling", "web"};

// Events dropped for an output because its queue was full, since the process started.
[[nodiscard]] uint64_t DroppedEvents(size_t output);

// How often, at most, the fan-out warns about the events it dropped (with their count since the last warning).
inline constexpr std::chrono::seconds kDropWarningInterval{60};

struct FanOutTask {
  std::vector<QueryEventQueuePtr> outputs;
  std::thread task;  // ends after input is closed and drained; it then closes every output
};

// Creates size outputs of capacity buffer and starts the fan-out task on input. The task digests the events
// the decoder left undigested (mysql::FinishDigest) before passing them on. In blocking mode a full
// output makes the task wait: nothing is lost, and a capture file is read at the pace of its slowest
// consumer. Otherwise (live capture, where waiting would fill the kernel's buffer instead) the event is
// dropped for that output only, counted (DroppedEvents) and warned about at most once per
// kDropWarningInterval.
[[nodiscard]] FanOutTask FanOut(QueryEventQueuePtr input, size_t size, size_t buffer, bool block);

// The fan-out task's work on the calling thread: copies input to outputs until input is closed and drained,
// then closes every output.
void RunFanOut(const QueryEventQueuePtr& input, const std::vector<QueryEventQueuePtr>& outputs, bool block);

// One event to every output, as the task does it; false when some output dropped it. A drop is counted for
// that output.
bool Distribute(mysql::QueryEventPtr ev, const std::vector<QueryEventQueuePtr>& outputs, bool block);

}  // namespace qm::analytics
