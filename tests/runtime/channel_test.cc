// The queue between tasks: order, bounds, waiting, closing and rendezvous, with batched hand-offs. Each
// waiting case runs for a small queue (element by element) and a large one (batched), since the two take
// different paths through the waits.
#include "runtime/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

namespace qm {
namespace {

using namespace std::chrono_literals;

class ChannelWaits : public ::testing::TestWithParam<size_t> {};
INSTANTIATE_TEST_SUITE_P(Capacities, ChannelWaits, ::testing::Values(size_t{1}, size_t{4}, size_t{1024}));

TEST_P(ChannelWaits, ReceiveWaitsForOneElementWithoutWaitingForABatch) {
  Channel<int> ch(GetParam());
  std::atomic<bool> got{false};
  std::thread consumer([&] {
    auto v = ch.Receive();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, 7);
    got = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(got.load());
  EXPECT_TRUE(ch.Send(7));  // one element, far fewer than a batch: it still arrives
  consumer.join();
  EXPECT_TRUE(got.load());
}

TEST_P(ChannelWaits, SendWaitsWhileFullAndResumesWhenOneIsTaken) {
  const size_t cap = GetParam();
  Channel<int> ch(cap);
  for (size_t i = 0; i < cap; i++) ASSERT_TRUE(ch.TrySend(static_cast<int>(i)));
  EXPECT_FALSE(ch.TrySend(-1));
  std::atomic<bool> sent{false};
  std::thread producer([&] {
    EXPECT_TRUE(ch.Send(99));
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());
  ASSERT_EQ(ch.Receive(), 0);  // one free slot, fewer than a batch: the sender still gets it
  producer.join();
  EXPECT_EQ(ch.Size(), cap);
  for (size_t i = 1; i < cap; i++) EXPECT_EQ(ch.TryReceive(), static_cast<int>(i));
  EXPECT_EQ(ch.TryReceive(), 99);
}

TEST_P(ChannelWaits, CloseWakesEveryWaitingReceiverAndSender) {
  Channel<int> empty(GetParam());
  std::vector<std::thread> receivers;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; i++) {
    receivers.emplace_back([&] {
      EXPECT_FALSE(empty.Receive().has_value());
      ended++;
    });
  }
  Channel<int> full(GetParam());
  while (full.TrySend(1)) {
  }
  std::vector<std::thread> senders;
  for (int i = 0; i < 3; i++) {
    senders.emplace_back([&] {
      EXPECT_FALSE(full.Send(2));
      ended++;
    });
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ended.load(), 0);
  empty.Close();
  full.Close();
  for (auto& t : receivers) t.join();
  for (auto& t : senders) t.join();
  EXPECT_EQ(ended.load(), 6);
  // What was queued before the close is still drained, then nothing.
  size_t drained = 0;
  while (full.Receive()) drained++;
  EXPECT_EQ(drained, GetParam());
  EXPECT_TRUE(full.Done());
}

TEST_P(ChannelWaits, ReceiveUntilReturnsNoneAtTheDeadline) {
  Channel<int> ch(GetParam());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ch.ReceiveUntil(start + 30ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  // A deadline on another clock is honoured the same way.
  EXPECT_FALSE(ch.ReceiveUntil(std::chrono::system_clock::now() + 5ms).has_value());
  ASSERT_TRUE(ch.TrySend(3));
  EXPECT_EQ(ch.ReceiveUntil(std::chrono::steady_clock::now() + 10s), 3);
}

// Many producers and consumers over a small and a large queue: every element arrives exactly once, and the
// elements of each producer arrive in the order it sent them.
TEST_P(ChannelWaits, ManyProducersAndConsumersLoseNothingAndKeepEachProducersOrder) {
  constexpr int kProducers = 4, kConsumers = 3, kEach = 20000;
  Channel<int> ch(GetParam());
  std::vector<std::vector<int>> seen(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; c++) {
    consumers.emplace_back([&, c] {
      if (c == 0) {  // one consumer takes blocks
        std::vector<int> block;
        while (ch.ReceiveMany(block, 16) > 0) {
        }
        seen[c] = std::move(block);
      } else {
        while (auto v = ch.Receive()) seen[c].push_back(*v);
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&, p] {
      if (p == 0) {  // one producer sends blocks of varying length
        std::vector<int> block;
        for (int i = 0; i < kEach; i++) {
          block.push_back(p * kEach + i);
          if (block.size() == size_t(1 + i % 37)) {
            ASSERT_TRUE(ch.SendMany(block));
          }
        }
        ASSERT_TRUE(ch.SendMany(block));
      } else {
        for (int i = 0; i < kEach; i++) ASSERT_TRUE(ch.Send(p * kEach + i));
      }
    });
  }
  for (auto& t : producers) t.join();
  ch.Close();
  for (auto& t : consumers) t.join();

  std::vector<int> all;
  for (const auto& s : seen) {
    int last[kProducers];
    std::fill(std::begin(last), std::end(last), -1);
    for (int v : s) {
      EXPECT_GT(v, last[v / kEach]) << "out of order within one producer";
      last[v / kEach] = v;
    }
    all.insert(all.end(), s.begin(), s.end());
  }
  std::sort(all.begin(), all.end());
  std::vector<int> want(kProducers * kEach);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(all, want);
}

TEST(Channel, KeepsOrderAndBoundAndDrainsAfterClose) {
  Channel<std::unique_ptr<int>> ch(3);
  EXPECT_EQ(ch.Capacity(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_TRUE(ch.TrySend(std::make_unique<int>(i)));
  EXPECT_FALSE(ch.TrySend(std::make_unique<int>(9)));
  EXPECT_EQ(ch.Size(), 3u);
  ch.Close();
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.Done());
  EXPECT_FALSE(ch.Send(std::make_unique<int>(9)));
  for (int i = 0; i < 3; i++) {
    auto v = ch.Receive();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(**v, i);
  }
  EXPECT_FALSE(ch.Receive().has_value());
  EXPECT_TRUE(ch.Done());
}

TEST(Channel, ReceiveManyTakesWhatIsQueuedUpToTheLimitInOrder) {
  Channel<int> ch(100);
  for (int i = 0; i < 10; i++) ASSERT_TRUE(ch.TrySend(i));
  std::vector<int> out{-1};
  EXPECT_EQ(ch.ReceiveMany(out, 4), 4u);
  EXPECT_EQ(out, (std::vector<int>{-1, 0, 1, 2, 3}));
  out.clear();
  EXPECT_EQ(ch.ReceiveMany(out, 100), 6u);
  EXPECT_EQ(out, (std::vector<int>{4, 5, 6, 7, 8, 9}));
  ch.Close();
  EXPECT_EQ(ch.ReceiveMany(out, 100), 0u);
}

// The deadline form returns 0 both when the deadline passes on an empty queue (still open) and when the
// queue is closed and drained; an element sent while it waits is taken at once.
TEST(Channel, ReceiveManyUntilReturnsAtTheDeadlineOrWithWhatArrives) {
  Channel<int> ch(100);
  std::vector<int> out;
  EXPECT_EQ(ch.ReceiveManyUntil(out, 8, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)), 0u);
  EXPECT_FALSE(ch.Done());
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(ch.TrySend(7));
  });
  EXPECT_EQ(ch.ReceiveManyUntil(out, 8, std::chrono::system_clock::now() + std::chrono::seconds(30)), 1u);
  producer.join();
  EXPECT_EQ(out, std::vector<int>{7});
  for (int i = 0; i < 3; i++) ASSERT_TRUE(ch.TrySend(i));
  ch.Close();
  out.clear();
  EXPECT_EQ(ch.ReceiveManyUntil(out, 8, std::chrono::steady_clock::now() + std::chrono::seconds(30)), 3u);
  EXPECT_EQ(ch.ReceiveManyUntil(out, 8, std::chrono::steady_clock::now() + std::chrono::seconds(30)), 0u);
  EXPECT_TRUE(ch.Done());
}

// A block longer than the room left goes in as room frees up, in order; a close drops what is left of it.
TEST(Channel, SendManyWaitsForRoomPartWayAndStopsAtClose) {
  Channel<int> ch(4);
  std::vector<int> block{1, 2, 3, 4, 5, 6};
  std::thread producer([&] {
    EXPECT_TRUE(ch.SendMany(block));
    EXPECT_TRUE(block.empty());
  });
  std::vector<int> got;
  while (got.size() < 6) got.push_back(*ch.Receive());
  producer.join();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6}));

  std::vector<int> tooMany{7, 8, 9, 10, 11, 12};
  std::thread blocked([&] { EXPECT_FALSE(ch.SendMany(tooMany)); });
  while (ch.Size() < 4) std::this_thread::sleep_for(1ms);
  ch.Close();
  blocked.join();
  EXPECT_TRUE(tooMany.empty());
  got.clear();
  while (auto v = ch.Receive()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{7, 8, 9, 10}));
}

TEST(Channel, RendezvousSendReturnsOnlyOnceTheElementIsTaken) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));  // nobody can hold it
  std::atomic<bool> sent{false};
  std::thread producer([&] {
    EXPECT_TRUE(ch.Send(5));
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Receive(), 5);
  producer.join();
  EXPECT_TRUE(sent.load());

  // A close releases a sender whose element nobody took.
  std::thread abandoned([&] { ch.Send(6); });
  std::this_thread::sleep_for(10ms);
  ch.Close();
  abandoned.join();
}

}  // namespace
}  // namespace qm
