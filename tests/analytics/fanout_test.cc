// The fan-out's loop: every consumer reads every block, digested once, on the fan-out's thread; timers run
// while no event arrives; a live capture's drops at the hand-off are counted for every consumer fed and
// warned about with their count.
#include "analytics/fanout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "analytics/events.h"
#include "analytics/statement_store.h"
#include "log/log_capture.h"
#include "runtime/held_sends.h"

namespace qm::analytics {
namespace {

using testing::Ev;

// Writes down what it is given, on the fan-out's thread; read by the test once the fan-out has ended.
class Recorder final : public EventConsumer {
 public:
  explicit Recorder(std::string_view name, std::chrono::milliseconds every = {}) : name_(name), every_(every) {}
  std::string_view Name() const override { return name_; }
  void Take(std::span<const mysql::QueryEventPtr> events, Clock::time_point) override {
    for (const auto& ev : events) {
      seen.push_back(ev);
      undigested += ev->digestDeferred;
    }
  }
  Clock::time_point Tick(Clock::time_point now) override {
    ticks++;
    return every_.count() > 0 ? now + every_ : Clock::time_point::max();
  }
  void Finish(Clock::time_point) override { finished++; }

  std::vector<mysql::QueryEventPtr> seen;
  int undigested = 0, finished = 0;
  std::atomic<int> ticks{0};

 private:
  std::string_view name_;
  std::chrono::milliseconds every_;
};

struct Fed {
  std::vector<Recorder*> recorders;
  std::unique_ptr<FanOut> fan;
};

Fed FanOutOf(std::vector<std::unique_ptr<Recorder>> recorders,
             std::vector<std::unique_ptr<EventConsumer>> others = {}) {
  Fed f;
  std::vector<std::unique_ptr<EventConsumer>> consumers;
  for (auto& r : recorders) {
    f.recorders.push_back(r.get());
    consumers.push_back(std::move(r));
  }
  for (auto& o : others) consumers.push_back(std::move(o));
  f.fan = std::make_unique<FanOut>(std::move(consumers));
  return f;
}

TEST(FanOut, EveryConsumerReadsTheSameEventsInOrderDigestedOnceAndIsFinishedAtTheEnd) {
  std::vector<std::unique_ptr<Recorder>> recorders;
  recorders.push_back(std::make_unique<Recorder>("metrics"));
  recorders.push_back(std::make_unique<Recorder>("sampling"));
  auto store = std::make_shared<StatementStore>(StoreSettings{});
  std::vector<std::unique_ptr<EventConsumer>> others;
  others.push_back(std::make_unique<StoreFeed>(store));
  Fed f = FanOutOf(std::move(recorders), std::move(others));
  // A small queue: the sender waits for the fan-out (a capture file), nothing is lost.
  auto input = std::make_shared<mysql::QueryEventQueue>(4);
  std::thread task([&] { f.fan->Run(*input); });
  mysql::QueryEventPtr deferred = mysql::NewQueryEvent();
  deferred->action = "query";
  deferred->digest = "SELECT  'x' /* app=web */";
  deferred->digestDeferred = true;
  deferred->tags = {{"CID", "7"}};
  ASSERT_TRUE(input->Send(deferred));
  for (uint64_t i = 1; i <= 200; i++) ASSERT_TRUE(input->Send(Ev(i).verb("select")));
  input->Close();
  task.join();

  for (const Recorder* r : f.recorders) {
    ASSERT_EQ(r->seen.size(), 201u) << r->Name();
    EXPECT_EQ(r->seen[0], deferred) << "the same event, not a copy";
    for (uint64_t i = 1; i <= 200; i++) EXPECT_EQ(r->seen[i]->QueryID(), i) << r->Name();
    EXPECT_EQ(r->undigested, 0) << r->Name();
    EXPECT_EQ(r->finished, 1) << r->Name();
  }
  EXPECT_EQ(deferred->Digest(), "select ?");
  EXPECT_EQ(deferred->QueryID(), digest::IDFromString("select ?"));
  EXPECT_EQ(deferred->Tags(), (std::vector<digest::Tag>{{"app", "web"}, {"CID", "7"}}));
  uint64_t stored = 0;
  for (const auto& fam : store->Snapshot().families) stored += fam.totals.count;
  EXPECT_EQ(stored, 201u);
}

// The wait for events ends at the next timer of any consumer; a consumer without one is not ticked again.
TEST(FanOut, TimersRunWhileNoEventArrivesAndOnlyWhenDue) {
  std::vector<std::unique_ptr<Recorder>> recorders;
  recorders.push_back(std::make_unique<Recorder>("metrics", std::chrono::milliseconds(5)));
  recorders.push_back(std::make_unique<Recorder>("sampling"));
  Fed f = FanOutOf(std::move(recorders));
  auto input = std::make_shared<mysql::QueryEventQueue>(64);
  std::thread task([&] { f.fan->Run(*input); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (f.recorders[0]->ticks < 4 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  input->Close();
  task.join();
  EXPECT_GE(f.recorders[0]->ticks.load(), 4);
  EXPECT_EQ(f.recorders[1]->ticks.load(), 1);
  EXPECT_TRUE(f.recorders[0]->seen.empty());
}

// The counts of the fan-out's drop warnings, in order.
std::vector<uint64_t> DropWarningCounts(const qm::testing::LogCapture& sink) {
  std::vector<uint64_t> counts;
  for (const std::string& line : sink.Lines()) {
    const size_t at = line.find("fan-out: ");
    if (at == std::string::npos) continue;
    unsigned long long n = 0;
    EXPECT_EQ(std::sscanf(line.c_str() + at, "fan-out: %llu query events dropped", &n), 1) << line;
    EXPECT_NE(line.find("metrics, sampling lost them"), std::string::npos) << line;
    counts.push_back(n);
  }
  return counts;
}

// A live capture never waits for the fan-out: what finds its queue full is dropped, counted once for every
// consumer it fed, and the fan-out warns with the count since its last warning, not once per event.
TEST(FanOut, ALiveHandOffDropsWhatFindsTheQueueFullAndTheFanOutWarnsWithTheCount) {
  auto sink = std::make_shared<qm::testing::LogCapture>();
  log::UseSink(sink);
  std::atomic<uint64_t>& dropped = EventsDroppedAtHandOff();
  const uint64_t before = dropped.load(), metricsBefore = DroppedEvents(0), samplingBefore = DroppedEvents(1);
  auto input = std::make_shared<mysql::QueryEventQueue>(4);
  {
    HoldSends hold;  // as the capture sends: in blocks, at the end of a buffer of packets
    for (uint64_t i = 0; i < 100; i++) TrySendOrHold(input, mysql::QueryEventPtr(Ev(i)), dropped);
  }
  EXPECT_EQ(dropped.load() - before, 96u);
  EXPECT_EQ(input->Size(), 4u);

  auto run = [](mysql::QueryEventQueue& q) {
    std::vector<std::unique_ptr<Recorder>> recorders;
    recorders.push_back(std::make_unique<Recorder>("metrics"));
    recorders.push_back(std::make_unique<Recorder>("sampling"));
    Fed f = FanOutOf(std::move(recorders));
    q.Close();
    f.fan->Run(q);
    return f.recorders[0]->seen.size();
  };
  EXPECT_EQ(run(*input), 4u);
  // Outside a batch each event is offered on its own; a closed queue (the agent stopping) counts nothing.
  input = std::make_shared<mysql::QueryEventQueue>(2);
  for (uint64_t i = 0; i < 5; i++) TrySendOrHold(input, mysql::QueryEventPtr(Ev(i)), dropped);
  EXPECT_EQ(run(*input), 2u);
  TrySendOrHold(input, mysql::QueryEventPtr(Ev(9)), dropped);

  EXPECT_EQ(DropWarningCounts(*sink), (std::vector<uint64_t>{96, 3})) << sink->Text();
  EXPECT_EQ(DroppedEvents(0) - metricsBefore, 99u);
  EXPECT_EQ(DroppedEvents(1) - samplingBefore, 99u);
}

}  // namespace
}  // namespace qm::analytics
