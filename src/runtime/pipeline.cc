/*
 * Runs stages on detached threads and tracks each by a latch, a channel that is closed but never
 * sent to. Add grows the stage table and the latches together, so one index serves both. Start
 * sets the launcher before any thread copies it; Stop and Running then read the latches.
 */
#include "runtime/pipeline.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace qm {

void Pipeline::Add(Stage stage) {
  stages_.push_back(std::move(stage));
  finished_.push_back(std::make_shared<Channel<int>>(1));
}

void Pipeline::startStage(size_t i) {
  if (!stages_[i].body) {
    finished_[i]->Close();  // run by the caller: nothing to start or wait for
    return;
  }
  // The thread holds copies and a share of the latch, so it can outlive the Pipeline without
  // touching its members.
  std::thread([launch = launch_, stage = stages_[i], finished = finished_[i]] {
    launch(stage);
    finished->Close();
  }).detach();
}

void Pipeline::Start(Launcher launch) {
  launch_ = std::move(launch);
  for (size_t i = 0; i < stages_.size(); i++) startStage(i);
}

std::vector<std::string> Pipeline::Stop(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::string> unfinished;
  for (size_t i = 0; i < stages_.size(); i++) {
    const Stage& s = stages_[i];
    if (s.stop) s.stop();
    if (!s.awaited) continue;
    auto until = deadline;
    // Patience counts from this stage's turn: with 30 s left, a patience of 5 s waits 5 s; with 2
    // s left, 2 s.
    if (s.patience.count() > 0) until = std::min(until, std::chrono::steady_clock::now() + s.patience);
    // The latch is only ever closed: the wait ends at its closing or at until.
    Channel<int>& finished = *finished_[i];
    while (!finished.Closed() && std::chrono::steady_clock::now() < until) (void)finished.ReceiveUntil(until);
    if (!finished.Closed()) unfinished.push_back(s.name);
  }
  return unfinished;
}

std::vector<std::string> Pipeline::Running() const {
  std::vector<std::string> names;
  for (size_t i = 0; i < stages_.size(); i++) {
    if (!finished_[i]->Closed()) names.push_back(stages_[i].name);
  }
  return names;
}

}  // namespace qm
