// The stage table: stages stopped in table order, each after those before it have finished, under one
// deadline that names what is left; late stages placed before the consumer of what they send.
#include "runtime/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace qm {
namespace {

using namespace std::chrono_literals;

// A record of what happened, in order, across the stages' tasks.
struct Journal {
  std::mutex mu;
  std::vector<std::string> lines;
  void Note(std::string s) {
    std::lock_guard<std::mutex> g(mu);
    lines.push_back(std::move(s));
  }
};

// A stage that waits for its input queue to close, then records its end (after a small delay, so that a
// pipeline that did not wait for it would show the next stage's stop first).
Stage Consumer(std::string name, std::shared_ptr<Channel<int>> input, Journal& j, std::string in = "") {
  Stage s;
  s.name = name;
  s.input = in;
  s.body = [input, name, &j] {
    while (input->Receive()) {
    }
    std::this_thread::sleep_for(5ms);
    j.Note(name + " ended");
  };
  s.stop = [input, name, &j] {
    j.Note("stop " + name);
    input->Close();
  };
  return s;
}

void StartPlain(Pipeline& p) {
  p.Start([](const Stage& s) { s.body(); });
}

TEST(Pipeline, StopsStageByStageInTableOrder) {
  Journal j;
  auto a = std::make_shared<Channel<int>>(4), b = std::make_shared<Channel<int>>(4);
  Pipeline p;
  p.Add(Stage("capture").To("a"));  // run by the caller: neither started nor waited for
  p.Add(Consumer("first", a, j, "a"));
  p.Add(Consumer("second", b, j, "b"));
  StartPlain(p);
  EXPECT_EQ(p.Running(), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(p.Stop(std::chrono::steady_clock::now() + 10s).empty());
  EXPECT_EQ(j.lines, (std::vector<std::string>{"stop first", "first ended", "stop second", "second ended"}));
  EXPECT_TRUE(p.Running().empty());
}

TEST(Pipeline, DeadlineNamesWhatIsStillRunning) {
  struct Case {
    std::string name;
    std::chrono::nanoseconds patience;
    bool awaited;
    std::vector<std::string> wantUnfinished;
  };
  // "stuck" never ends. Given up at the deadline, it leaves nothing for "after" (also named); given up at its
  // own patience, "after" is still waited for and ends; not awaited, it is not even named.
  const Case cases[] = {
      {"deadline", 0ns, true, {"stuck", "after"}},
      {"patience", 20ms, true, {"stuck"}},
      {"not awaited", 0ns, false, {}},
  };
  for (const auto& c : cases) {
    Journal j;
    auto never = std::make_shared<Channel<int>>(1), input = std::make_shared<Channel<int>>(1);
    Pipeline p;
    Stage stuck("stuck");
    stuck.Runs([never] { (void)never->Receive(); }).Patience(c.patience);
    if (!c.awaited) stuck.NotAwaited();
    p.Add(std::move(stuck));
    p.Add(Consumer("after", input, j));
    StartPlain(p);
    // With no patience the deadline is what ends the wait for "stuck"; "after" is then past it.
    const auto deadline = std::chrono::steady_clock::now() + (c.patience.count() > 0 ? 10s : 50ms);
    EXPECT_EQ(p.Stop(deadline), c.wantUnfinished) << c.name;
    EXPECT_EQ(p.Running().front(), "stuck") << c.name;
    while (p.Running().size() > 1) std::this_thread::sleep_for(1ms);  // "after" ends soon after its input closed
    never->Close();                                                   // and "stuck" once let go
    while (!p.Running().empty()) std::this_thread::sleep_for(1ms);
  }
}

}  // namespace
}  // namespace qm
