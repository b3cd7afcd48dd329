#include "analytics/fanout.h"

#include "log/log.h"

namespace qm::analytics {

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
      log::Debug("Fanout did not write to channel!");
    }
  }
  return all;
}

FanOutTask FanOut(QueryEventQueuePtr input, size_t size, size_t buffer, bool block) {
  FanOutTask f;
  for (size_t i = 0; i < size; i++) f.outputs.push_back(std::make_shared<mysql::QueryEventQueue>(buffer));
  f.task = std::thread([input = std::move(input), outputs = f.outputs, block] {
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
        for (auto& ev : events) Distribute(std::move(ev), outputs, false);
      }
      events.clear();
    }
    for (const auto& out : outputs) out->Close();
  });
  return f;
}

}  // namespace qm::analytics
