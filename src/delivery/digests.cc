/*
 * Drains a queue of query records at a fixed interval and posts them to the API in batches. Both
 * SendDigestsToAPI overloads run the same loop, sendDigests, which blocks its thread until the
 * queue is closed and drained. Each round tops up the batch, sends it through flushQueries, and
 * then clears it or keeps it for a later try.
 */
#include "delivery/digests.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "delivery/checkin.h"
#include "log/log.h"

namespace qm::queries {
namespace {

enum class Flush { kSent, kRetry, kDropped };

// Sends one batch; the caller keeps it for another try on kRetry.
Flush flushQueries(api::Client& client, const std::vector<api::Query>& batch) {
  if (batch.empty()) return Flush::kSent;
  if (log::Enabled(log::kDebug)) {
    for (const api::Query& q : batch) log::Debugf("-> QueryAPI: {:x}", q.Id);
  }
  const api::Reply r = client.Queries.BulkCreate(batch);
  if (r.Err.Ok()) {
    log::Debugf("Sent {} Digests to the API without error", batch.size());
    return Flush::kSent;
  }
  log::Warnln("error sending queries to the API:", r.Err);
  return Retryable(r) ? Flush::kRetry : Flush::kDropped;
}

}  // namespace

bool QueueQueryDigest(api::Query query, DigestQueue& queue) { return queue.TrySend(std::move(query)); }

// No response at all counts as worth another try, as do 503, 408 and 429. A 400 does not, since
// the same batch would be refused again.
bool Retryable(const api::Reply& reply) {
  if (reply.Err.Ok()) return false;
  if (!reply.Response) return true;
  const int code = reply.Response->StatusCode;
  return code >= 500 || code == 408 || code == 429;
}

namespace {

// The record a queued element carries; none for an empty one.
const api::Query* record(const api::Query& q) { return &q; }
const api::Query* record(const std::shared_ptr<api::Query>& q) { return q.get(); }

template <typename Queue>
void sendDigests(api::Client& client, int obfuscationLevel, Queue& queue, Channel<int>* done, DigestOptions options,
                 const std::function<void()>& everyInterval) {
  using Clock = std::chrono::steady_clock;
  // At least 1, because with 0 the receive loop would not run, closed would stay false and the
  // function would not return.
  const size_t batchMax = std::max<size_t>(queue.Capacity(), 1);
  std::vector<api::Query> batch;
  batch.reserve(batchMax);
  int failures = 0;
  Clock::time_point retryAt{};
  Clock::time_point nextTick = Clock::now() + options.Interval;

  while (true) {
    std::this_thread::sleep_until(nextTick);
    nextTick += options.Interval;
    if (nextTick < Clock::now()) nextTick = Clock::now() + options.Interval;  // fell behind: no burst of ticks
    checkin::Update("sendDigestsToAPI", checkin::kOK, "");
    if (everyInterval) everyInterval();

    // While a failed batch waits for its next try the queue is left alone (analytics offers again what does
    // not fit), unless the queue was closed and this is the last chance.
    if (failures > 0 && Clock::now() < retryAt && !queue.Closed()) continue;

    bool closed = false;
    // After a failed try the batch still holds its records, and new ones are added behind them up
    // to batchMax.
    while (batch.size() < batchMax) {
      auto q = queue.TryReceive();
      if (!q) {
        // An empty receive alone does not mean the end; only Done tells a finished queue from one
        // that is empty for now.
        closed = queue.Done();
        break;
      }
      const api::Query* r = record(*q);
      if (r == nullptr) continue;
      batch.push_back(*r);
      // Clears the batch's own copy, so a record shared through a shared_ptr keeps its digest.
      if (obfuscationLevel >= 2) batch.back().Digest.clear();
    }

    const Flush outcome = flushQueries(client, batch);
    // Once the queue is finished there is no later round, so even a retryable failure drops the
    // batch.
    if (outcome == Flush::kRetry && !closed) {
      ++failures;
      // The wait doubles with each failure in a row: with an interval of 1 s it is 1, 2, 4, 8 s,
      // up to MaxRetryDelay. Limiting the exponent to 16 keeps the shift in range however long the
      // failures last.
      const auto delay =
          std::min<Clock::duration>(options.Interval * (1LL << std::min(failures - 1, 16)), options.MaxRetryDelay);
      retryAt = Clock::now() + delay;
    } else {
      failures = 0;
      batch.clear();
    }

    if (closed) {
      // Sent after the last flush, so whoever waits on done knows that the final batch has been
      // tried.
      if (done != nullptr) (void)done->Send(1);
      return;
    }
  }
}

}  // namespace

void SendDigestsToAPI(api::Client& client, int obfuscationLevel, DigestQueue& queue, Channel<int>* done,
                      DigestOptions options) {
  sendDigests(client, obfuscationLevel, queue, done, options, {});
}

// everyInterval runs on this thread at each tick, also while a failed batch waits, so a slow
// callback delays sending.
void SendDigestsToAPI(api::Client& client, int obfuscationLevel, SharedDigestQueue& queue, Channel<int>* done,
                      DigestOptions options, std::function<void()> everyInterval) {
  sendDigests(client, obfuscationLevel, queue, done, options, everyInterval);
}

}  // namespace qm::queries
