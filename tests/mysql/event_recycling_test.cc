// Events are reused once their consumers are done with them: a reused event must read as a new one, and an
// event that a consumer still holds must never be handed out again, however many are made meanwhile.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "mysql/query_event.h"

namespace qm::mysql {
namespace {

void Fill(QueryEvent& e, int i) {
  e.blacklist = true;
  e.digestDeferred = true;
  e.deferredFlags = digest::kAnsiQuotes;
  e.query = 42 + i;
  e.database = "db";
  e.origin = "127.0.0.1:4000";
  e.user = "app";
  e.action = "query";
  e.verb = "select";
  e.tags.push_back({"route", "x"});
  e.uncookedText = [] { return std::string("from the producer"); };
  e.text = std::string(200, 't');
  e.digest = "select c from sbtest? where id=?";
  e.affectedRows = 3;
  e.rowsSent = 100;
  e.attributes.emplace_back("a", "b");
  e.warnings = 1;
  e.connectionId = 9;
  e.errors = 1062;
  e.flags = 0x22;
  e.timestamp = std::chrono::seconds(5);
  e.duration = std::chrono::microseconds(7);
  e.complete = std::chrono::microseconds(70);
}

void ExpectNew(QueryEvent& e) {
  EXPECT_FALSE(e.blacklist);
  EXPECT_FALSE(e.digestDeferred);
  EXPECT_EQ(e.deferredFlags, 0);
  EXPECT_EQ(e.query, 0u);
  EXPECT_TRUE(e.database.empty() && e.origin.empty() && e.user.empty() && e.action.empty() && e.verb.empty());
  EXPECT_TRUE(e.tags.empty());
  EXPECT_TRUE(e.TextIsEmpty());
  EXPECT_TRUE(e.digest.empty());
  EXPECT_EQ(e.affectedRows + e.rowsSent + e.warnings + e.connectionId + e.errors + e.flags, 0u);
  EXPECT_TRUE(e.attributes.empty());
  EXPECT_EQ(e.timestamp.count() + e.duration.count() + e.complete.count(), 0);
}

TEST(EventRecycling, HeldEventsAreNeverReusedAndReleasedOnesComeBackAsNew) {
  std::vector<QueryEventPtr> held;
  std::set<const QueryEvent*> heldAt;
  for (int i = 0; i < 1500; i++) {  // more than the ring holds
    QueryEventPtr e = NewQueryEvent();
    ExpectNew(*e);
    EXPECT_TRUE(heldAt.insert(e.get()).second) << "an event still held was handed out again";
    Fill(*e, i);
    held.push_back(std::move(e));
  }
  for (const auto& e : held) EXPECT_EQ(e->errors, 1062);  // untouched by the later ones

  held.clear();  // the consumers are done
  size_t reused = 0;
  std::vector<QueryEventPtr> again;
  for (int i = 0; i < 1500; i++) {
    again.push_back(NewQueryEvent());
    reused += heldAt.count(again.back().get());
    ExpectNew(*again.back());
  }
  EXPECT_GT(reused, 0u);
}

// A producer that runs ahead of its consumers by more than the ring's first size (but less than a full
// queue) gets every one of those events back once they are released, instead of new ones.
TEST(EventRecycling, TheRingGrowsToWhatIsInFlight) {
  std::thread producer([] {  // a thread of its own: a ring of the first size
    std::vector<QueryEventPtr> flight;
    for (int i = 0; i < 600; i++) {
      flight.push_back(NewQueryEvent());
      flight.back()->digest.reserve(500);  // a reused event keeps its buffers; a new one has none
    }
    flight.clear();
    size_t reused = 0;
    for (int i = 0; i < 600; i++) {
      flight.push_back(NewQueryEvent());
      reused += flight.back()->digest.capacity() >= 500;
    }
    EXPECT_EQ(reused, 600u);
  });
  producer.join();
}

// A consumer on another thread reads and then drops each event while the producer keeps making new ones;
// under the thread sanitizer this also checks that a reuse is ordered after the consumer's last access.
TEST(EventRecycling, ConsumerOnAnotherThread) {
  QueryEventQueue q(64);
  std::thread consumer([&] {
    uint64_t sum = 0;
    while (auto e = q.Receive()) {
      FinishDigest(**e);  // consumers may write: the digest and the text are made on demand
      sum += (*e)->query;
      (*e)->Text();
    }
    EXPECT_GT(sum, 0u);
  });
  for (int i = 0; i < 20000; i++) {
    QueryEventPtr e = NewQueryEvent();
    ExpectNew(*e);
    Fill(*e, i);
    ASSERT_TRUE(q.Send(std::move(e)));
  }
  q.Close();
  consumer.join();
}

}  // namespace
}  // namespace qm::mysql
