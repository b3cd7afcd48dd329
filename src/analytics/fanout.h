// Copies every query event to several consumers (the per-second metrics and the sampling task), each
// through its own bounded queue, so that a slow consumer can be told apart from a slow capture.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "mysql/query_event.h"

namespace qm::analytics {

using QueryEventQueuePtr = std::shared_ptr<mysql::QueryEventQueue>;

// The most events a consumer takes from its queue at once (one lock of the queue per block).
inline constexpr size_t kEventBlock = 64;

struct FanOutTask {
  std::vector<QueryEventQueuePtr> outputs;
  std::thread task;  // ends after input is closed and drained; it then closes every output
};

// Creates size outputs of capacity buffer and starts the fan-out task on input. The task digests the events
// the decoder left undigested (mysql::FinishDigest) before passing them on. In blocking mode a full
// output makes the task wait; otherwise the event is dropped for that output only (debug line
// "Fanout did not write to channel!").
[[nodiscard]] FanOutTask FanOut(QueryEventQueuePtr input, size_t size, size_t buffer, bool block);

// One event to every output, as the task does it; false when some output dropped it.
bool Distribute(mysql::QueryEventPtr ev, const std::vector<QueryEventQueuePtr>& outputs, bool block);

}  // namespace qm::analytics
