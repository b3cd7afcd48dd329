// The one task every query event passes through after the capture: it takes the events from the capture's
// queue in blocks, finishes the digests the decoder left undone, and hands each block to its consumers in
// turn (the per-second metrics, the sampling, the metrics endpoint's store), all on its own thread; between
// blocks it runs the consumers' timers. A block costs one wake-up of one thread, however many consumers read
// it, and no event is copied or queued a second time: under live traffic, putting threads to sleep and
// waking them had cost more than the consumers' work.
//
// A consumer that takes long holds up the others and, behind them, the capture's queue. A capture file then
// waits for room (nothing is lost); a live capture drops what finds the queue full and counts it
// (EventsDroppedAtHandOff), since waiting would only move the loss into the kernel's buffer.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "mysql/query_event.h"

namespace qm::analytics {

using QueryEventQueuePtr = std::shared_ptr<mysql::QueryEventQueue>;

// The most events the fan-out takes from its queue at once (one lock of the queue per block).
inline constexpr size_t kEventBlock = 64;

// The agent's consumers of query events, by the names their losses are reported under
// ("events_dropped.<name>").
inline constexpr std::array<std::string_view, 3> kConsumers = {"metrics", "sampling", "web"};

// One reader of the fan-out's blocks. Its calls all come from the fan-out's thread, one at a time.
class EventConsumer {
 public:
  using Clock = std::chrono::system_clock;
  virtual ~EventConsumer() = default;

  // Its name among kConsumers.
  [[nodiscard]] virtual std::string_view Name() const = 0;
  // A block of digested events, taken from the queue at now.
  virtual void Take(std::span<const mysql::QueryEventPtr> events, Clock::time_point now) = 0;
  // Runs what is due by now (a per-second report, a per-minute clean-up) and returns when it is next due;
  // Clock::time_point::max() when it has nothing timed.
  [[nodiscard]] virtual Clock::time_point Tick(Clock::time_point /*now*/) { return Clock::time_point::max(); }
  // The input has ended (closed and drained): hands on what is still pending.
  virtual void Finish(Clock::time_point /*now*/) {}
};

// Query events a live capture dropped because the fan-out's queue was full, since the process started.
std::atomic<uint64_t>& EventsDroppedAtHandOff();

// The events a consumer lost, since the process started: those dropped at the hand-off, which no consumer
// saw, once a fan-out feeding that consumer has been made; zero for a consumer nothing feeds. Consumers past
// the last name are counted with it.
[[nodiscard]] uint64_t DroppedEvents(size_t consumer);

// How often, at most, the fan-out warns about the events dropped at its hand-off (with their count since the
// last warning).
inline constexpr std::chrono::seconds kDropWarningInterval{60};

class FanOut {
 public:
  using Clock = EventConsumer::Clock;

  explicit FanOut(std::vector<std::unique_ptr<EventConsumer>> consumers);

  // Digests the events the decoder left undigested (mysql::Settings::DeferDigests), then hands the block to
  // every consumer in order.
  void Take(std::span<const mysql::QueryEventPtr> events, Clock::time_point now);
  // Runs the consumers' timers that are due by now; returns the earliest time one is next due.
  Clock::time_point Tick(Clock::time_point now);
  // Everything on the calling thread until input is closed and drained: blocks of events, each wait bounded
  // by the next timer, then every consumer's Finish. Warns about the events dropped at the hand-off at most
  // once per kDropWarningInterval, and at the end.
  void Run(mysql::QueryEventQueue& input);

 private:
  std::vector<std::unique_ptr<EventConsumer>> consumers_;
  std::vector<Clock::time_point> due_;  // per consumer
};

}  // namespace qm::analytics
