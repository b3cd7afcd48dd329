#include "analytics/fanout.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "log/log.h"

namespace qm::analytics {

namespace {

std::atomic<uint64_t> gDroppedAtHandOff{0};
// Whether a fan-out feeding the consumer was made: only then did the drops cost it anything.
std::array<std::atomic<bool>, kConsumers.size()> gFed{};

size_t CounterOf(size_t consumer) { return std::min(consumer, kConsumers.size() - 1); }

// How often the fan-out looks at the drop counter, so that the first drops are warned about soon after
// they happen. It looks at every timer of its consumers too, so with a per-second consumer this adds no
// wake-up of its own.
constexpr std::chrono::seconds kDropCheck{1};

// Warns about the events dropped at the hand-off since the last warning, at most once per interval. The
// state is the process's, so that a fan-out started again (after a failure) neither repeats nor forgets a
// count.
class DropWarnings {
 public:
  // force: warn now, whenever the last warning was (the fan-out is ending).
  static void Note(std::string_view consumers, bool force = false) {
    const uint64_t total = EventsDroppedAtHandOff().load(std::memory_order_relaxed);
    std::lock_guard<std::mutex> g(mu_);
    if (total == warned_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && warnedOnce_ && now - last_ < kDropWarningInterval) return;
    log::Warnf("fan-out: {} query events dropped since the last report (its queue was full: {} lost them)",
               total - warned_, consumers);
    warned_ = total;
    last_ = now;
    warnedOnce_ = true;
  }

 private:
  static inline std::mutex mu_;
  static inline uint64_t warned_ = 0;
  static inline std::chrono::steady_clock::time_point last_;
  static inline bool warnedOnce_ = false;
};

}  // namespace

std::atomic<uint64_t>& EventsDroppedAtHandOff() { return gDroppedAtHandOff; }

uint64_t DroppedEvents(size_t consumer) {
  if (!gFed[CounterOf(consumer)].load(std::memory_order_relaxed)) return 0;
  return gDroppedAtHandOff.load(std::memory_order_relaxed);
}

FanOut::FanOut(std::vector<std::unique_ptr<EventConsumer>> consumers)
    : consumers_(std::move(consumers)), due_(consumers_.size(), Clock::time_point::min()) {
  for (const auto& c : consumers_) {
    const auto named = std::find(kConsumers.begin(), kConsumers.end(), c->Name());
    if (named != kConsumers.end()) gFed[size_t(named - kConsumers.begin())].store(true, std::memory_order_relaxed);
  }
}

void FanOut::Take(std::span<const mysql::QueryEventPtr> events, Clock::time_point now) {
  // Digested here, once, before any consumer reads them.
  for (const auto& ev : events) mysql::FinishDigest(*ev);
  for (const auto& c : consumers_) c->Take(events, now);
}

FanOut::Clock::time_point FanOut::Tick(Clock::time_point now) {
  Clock::time_point next = Clock::time_point::max();
  for (size_t i = 0; i < consumers_.size(); i++) {
    if (now >= due_[i]) due_[i] = consumers_[i]->Tick(now);
    next = std::min(next, due_[i]);
  }
  return next;
}

void FanOut::Run(mysql::QueryEventQueue& input) {
  std::string names;
  for (const auto& c : consumers_) names += fmt::format("{}{}", names.empty() ? "" : ", ", c->Name());
  if (names.empty()) names = "every consumer";
  std::vector<mysql::QueryEventPtr> block;
  block.reserve(kEventBlock);
  auto now = Clock::now();
  Clock::time_point due = Tick(now), check = now + kDropCheck;
  for (;;) {
    block.clear();  // hands the last block's events back before waiting
    const size_t n = input.ReceiveManyUntil(block, kEventBlock, std::min(due, check));
    now = Clock::now();  // once per block: the consumers take it as the block's time
    if (n > 0) {
      Take(block, now);
    } else if (input.Done()) {
      break;
    }
    if (now >= due || now >= check) {
      if (now >= due) due = Tick(now);
      DropWarnings::Note(names);
      check = now + kDropCheck;
    }
  }
  now = Clock::now();
  for (const auto& c : consumers_) c->Finish(now);
  DropWarnings::Note(names, true);
}

}  // namespace qm::analytics
