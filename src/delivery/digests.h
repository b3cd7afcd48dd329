// Registration of query families with the API. Analytics offers each new family to a bounded queue without
// waiting; one task drains the queue once per second into a single bulk request. A family that did not fit
// is offered again by analytics when it is seen again; a batch the API could not take because of a transport
// failure or a server error is kept and sent again (with growing pauses) instead of being lost. A batch the
// API refuses for good (another 4xx, a redirect) is dropped with a warning: sending it again cannot help.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "delivery/api_client.h"
#include "runtime/api_records.h"
#include "runtime/channel.h"

namespace qm::queries {

// The default capacity of the digest queue ("digest-queue-size"), which is also the most digests per request.
inline constexpr int kDefaultQueueSize = 500;

using DigestQueue = Channel<api::Query>;
// The queue the sampling task offers its new families to, drained by the registration task directly.
using SharedDigestQueue = Channel<std::shared_ptr<api::Query>>;

// Queues a copy of the record without waiting: false when the queue is full (nothing is stored).
[[nodiscard]] bool QueueQueryDigest(api::Query query, DigestQueue& queue);

struct DigestOptions {
  std::chrono::milliseconds Interval{1000};        // how often the queue is drained
  std::chrono::milliseconds MaxRetryDelay{60000};  // the longest pause before a failed batch is sent again
};

// The registration task: returns once the queue is closed, after a last request with what was left and 1 on
// done (when given). With obfuscationLevel 2 or more only the ids are sent (empty digest texts).
void SendDigestsToAPI(api::Client& client, int obfuscationLevel, DigestQueue& queue, Channel<int>* done,
                      DigestOptions options = {});
// The same over the sampling task's queue (an empty record is skipped). `everyInterval` (may be empty) is
// called at every interval before the queue is looked at: the agent checks in from there.
void SendDigestsToAPI(api::Client& client, int obfuscationLevel, SharedDigestQueue& queue, Channel<int>* done,
                      DigestOptions options = {}, std::function<void()> everyInterval = {});

// True when a failed bulk request may succeed if sent again: no answer at all, a server error, 408 or 429.
bool Retryable(const api::Reply& reply);

}  // namespace qm::queries
