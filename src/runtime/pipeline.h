// The agent's long-running tasks as one table of stages, read top to bottom in the direction the data flows:
// each stage names the queue it takes from, the queue it sends to and what it does when that queue is full,
// so the whole topology and every place where data may be lost can be read in one place instead of at the
// Send and TrySend calls scattered through the tasks.
//
// The pipeline starts the stages in table order, each on a task of its own, and stops them in the same
// order: a stage is asked to finish (its input queue closed, or its stop latch) only once every stage before
// it has finished or been given up on, so each queue is closed after its producers are done and every
// consumer drains what was sent to it. The whole stop runs under one deadline; what has not finished by
// then is named, not waited for.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/channel.h"

namespace qm {

// What a stage does when one of its output queues is full.
enum class WhenFull {
  Block,  // waits for room: nothing is lost, the stage and those before it slow down
  Drop,   // drops the element, and counts the drop where the output says, so that what feeds it never waits
};

// How a stage's task runs its body.
enum class Supervision {
  None,      // once
  Quiet,     // under the supervised runner: restarted when it fails
  Reported,  // likewise, and every run reported under the stage's name (check-in)
};

struct Output {
  Output(std::string q, WhenFull w = WhenFull::Block, std::string counted = {})
      : queue(std::move(q)), whenFull(w), dropsCountedIn(std::move(counted)) {}
  std::string queue;
  WhenFull whenFull = WhenFull::Block;
  std::string dropsCountedIn;  // where a drop is counted (WhenFull::Drop); empty when it is not counted
};

// One row of the table. The setters chain, so that a row reads as one expression:
//   Stage("sampleMetrics").From("queryEventFan[0]").To("stats").Runs(...)
struct Stage {
  Stage() = default;
  explicit Stage(std::string n) : name(std::move(n)) {}

  std::string name;             // how the stage is reported (check-in, shutdown)
  std::string input;            // the queue it takes from; empty when it makes its own input (a capture, a clock)
  std::vector<Output> outputs;  // the queues it sends to, if any
  Supervision supervision = Supervision::Reported;
  // The work: returns once its input is closed and drained, or it was stopped. A stage without a body is run
  // by the caller itself (the capture, on the driver's thread): it is listed for its queues, and the
  // pipeline neither starts nor waits for it.
  std::function<void()> body;
  // Asks the stage to finish (closes its input, or a stop latch). Empty for a stage whose input is closed by
  // the stage before it, which then finishes on its own.
  std::function<void()> stop;
  // The most its finish is waited for, for a stage that depends on a peer (zero: up to the deadline), so
  // that a peer that does not answer cannot take the time of the stages after it.
  std::chrono::nanoseconds patience{0};
  bool awaited = true;  // false: asked to finish at its turn, but never waited for (nothing depends on it)

  Stage& From(std::string queue) { return input = std::move(queue), *this; }
  Stage& To(std::string queue, WhenFull w = WhenFull::Block, std::string dropsCountedIn = {}) {
    return outputs.emplace_back(std::move(queue), w, std::move(dropsCountedIn)), *this;
  }
  Stage& To(std::vector<Output> os) { return outputs.insert(outputs.end(), os.begin(), os.end()), *this; }
  Stage& Supervised(Supervision s) { return supervision = s, *this; }
  Stage& Runs(std::function<void()> f) { return body = std::move(f), *this; }
  Stage& StopsBy(std::function<void()> f) { return stop = std::move(f), *this; }
  Stage& Patience(std::chrono::nanoseconds p) { return patience = p, *this; }
  Stage& NotAwaited() { return awaited = false, *this; }
};

class Pipeline {
 public:
  // How a stage's body is run on its task (the supervised runner and status reports, for a supervised one).
  using Launcher = std::function<void(const Stage&)>;

  void Add(Stage stage);
  const std::vector<Stage>& Stages() const { return stages_; }

  // Starts every stage in table order, each on a task of its own that runs launch(stage) and then marks the
  // stage finished. The tasks are detached: a stage given up on at shutdown may run on while the process ends.
  void Start(Launcher launch);

  // Stops the stages in table order, each asked to finish once those before it are done, and waits for each
  // until deadline (or its patience, if shorter). Returns the names of the stages that had not finished when
  // waiting for them ended, in table order; empty when the pipeline stopped completely.
  [[nodiscard]] std::vector<std::string> Stop(std::chrono::steady_clock::time_point deadline);

  // The stages that have not finished, in table order.
  [[nodiscard]] std::vector<std::string> Running() const;

 private:
  void startStage(size_t i);

  std::vector<Stage> stages_;
  Launcher launch_;
  std::vector<std::shared_ptr<Channel<int>>> finished_;  // closed when the stage's task ends
};

}  // namespace qm
