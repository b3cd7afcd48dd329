#include "analytics/fanout.h"

#include <atomic>

#include "log/log.h"

namespace qm::analytics {

namespace {

std::array<std::atomic<uint64_t>, kConsumers.size()> gDropped{};

size_t CounterOf(size_t output) { return std::min(output, kConsumers.size() - 1); }

// Warns about the drops of each output since the last warning, at most once per interval.
class DropWarnings {
 public:
  DropWarnings() {
    for (size_t c = 0; c < warned_.size(); c++) warned_[c] = DroppedEvents(c);
  }

  // force: warn now, whenever the last warning was (the fan-out is ending).
  void Note(size_t outputs, bool force = false) {
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - last_ < kDropWarningInterval) return;
    last_ = now;
    for (size_t i = 0; i < outputs; i++) {
      const size_t c = CounterOf(i);
      const uint64_t total = DroppedEvents(c);
      if (total > warned_[c]) {
        log::Warnf("fan-out: {} query events dropped for the {} consumer since the last report (its queue was full)",
                   total - warned_[c], kConsumers[c]);
        warned_[c] = total;
      }
    }
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now() - kDropWarningInterval;
  std::array<uint64_t, kConsumers.size()> warned_{};
};

}  // namespace

uint64_t DroppedEvents(size_t output) { return gDropped[CounterOf(output)].load(std::memory_order_relaxed); }

bool Distribute(mysql::QueryEventPtr ev, const std::vector<QueryEventQueuePtr>& outputs, bool block) {
  bool all = true;
  for (size_t i = 0; i < outputs.size(); i++) {
    const auto& out = outputs[i];
    // The last output takes the caller's reference instead of another copy.
    mysql::QueryEventPtr copy = i + 1 == outputs.size() ? std::move(ev) : ev;
    if (block) {
      (void)out->Send(std::move(copy));  // a closed output has no consumer left: nothing to wait for
    } else if (!out->TrySend(std::move(copy))) {
      all = false;
      gDropped[CounterOf(i)].fetch_add(1, std::memory_order_relaxed);
    }
  }
  return all;
}

void RunFanOut(const QueryEventQueuePtr& input, const std::vector<QueryEventQueuePtr>& outputs, bool block) {
  DropWarnings warnings;
  // Events move in blocks: one lock per block and queue rather than per event.
  std::vector<mysql::QueryEventPtr> events, copy;
  while (input->ReceiveMany(events, kEventBlock) > 0) {
    // The decoder may have left statements undigested (mysql::Settings::DeferDigests): they are digested
    // here, on this thread, before any output sees them.
    for (const auto& ev : events) mysql::FinishDigest(*ev);
    if (block) {
      for (size_t i = 0; i + 1 < outputs.size(); i++) {
        copy.assign(events.begin(), events.end());
        (void)outputs[i]->SendMany(copy);  // a closed output has no consumer left: nothing to wait for
      }
      if (!outputs.empty()) (void)outputs.back()->SendMany(events);  // the last takes the references
    } else {
      bool dropped = false;
      for (auto& ev : events) dropped |= !Distribute(std::move(ev), outputs, false);
      if (dropped) warnings.Note(outputs.size());
    }
    events.clear();
  }
  if (!block) warnings.Note(outputs.size(), true);
  for (const auto& out : outputs) out->Close();
}

FanOutTask FanOut(QueryEventQueuePtr input, size_t size, size_t buffer, bool block) {
  FanOutTask f;
  for (size_t i = 0; i < size; i++) f.outputs.push_back(std::make_shared<mysql::QueryEventQueue>(buffer));
  f.task = std::thread([input = std::move(input), outputs = f.outputs, block] { RunFanOut(input, outputs, block); });
  return f;
}

}  // namespace qm::analytics
