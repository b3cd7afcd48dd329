// The connection workers' batch queue and pool, apart from the sniffer.
#include "tcp/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace qm::tcp {
namespace {

ConnectionWork Numbered(uint32_t n, size_t payloadBytes = 0) {
  static const std::vector<uint8_t> big(1 << 20, 'x');
  ConnectionWork w;
  w.packet.Seq = n;
  w.packet.Payload = capture::Bytes(big.data(), payloadBytes);
  return w;
}

// A producer much faster than the worker: it waits whenever the queue is at its bound (by items or by
// payload bytes), the worker gets everything in order in batches no larger than the bound, and after the
// close it still gets what was queued before it learns that the queue is done.
TEST(WorkersTest, BatchQueueIsBoundedOrderedAndDrainsAfterClose) {
  struct Case {
    size_t maxItems, maxBytes, payload;
  } cases[] = {{4, 1 << 20, 0}, {1000, 3 * (sizeof(ConnectionWork) + 100), 100}};
  for (const Case& c : cases) {
    WorkBatchQueue q(c.maxItems, c.maxBytes);
    constexpr uint32_t kItems = 2000;
    std::thread producer([&] {
      for (uint32_t i = 0; i < kItems; i++) ASSERT_TRUE(q.Put(Numbered(i, c.payload)));
      q.Close();
      EXPECT_FALSE(q.Put(Numbered(kItems)));
    });
    const size_t bound = std::min(c.maxItems, c.maxBytes / (sizeof(ConnectionWork) + c.payload));
    uint32_t next = 0;
    std::vector<ConnectionWork> batch;
    while (q.TakeAll(batch)) {
      EXPECT_LE(batch.size(), bound);
      for (const ConnectionWork& w : batch) ASSERT_EQ(w.packet.Seq, next++);
      batch.clear();
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    producer.join();
    EXPECT_EQ(next, kItems);
  }
  // One packet larger than the byte bound passes when the queue is empty.
  WorkBatchQueue q(10, 100);
  ASSERT_TRUE(q.Put(Numbered(1, 1000)));
  std::vector<ConnectionWork> batch;
  ASSERT_TRUE(q.TakeAll(batch));
  EXPECT_EQ(batch.size(), 1u);
}

// Work put for one key is handled by one worker in the order it was put, whatever the other keys do.
TEST(WorkersTest, PoolPinsEachKeyToOneWorker) {
  std::mutex mu;
  std::map<uint64_t, std::vector<uint32_t>> seen;
  std::map<uint64_t, std::set<std::thread::id>> threads;
  std::atomic<int> calls{0};
  {
    ConnectionWorkers pool(
        3,
        [&](ConnectionWork& w) {
          calls++;
          std::lock_guard<std::mutex> g(mu);
          seen[w.packet.AckSeq].push_back(w.packet.Seq);
          threads[w.packet.AckSeq].insert(std::this_thread::get_id());
        },
        16, 1 << 20);
    EXPECT_EQ(pool.Count(), 3u);
    for (uint32_t i = 0; i < 200; i++) {
      for (uint64_t key = 1; key <= 50; key++) {
        ConnectionWork w = Numbered(i);
        w.packet.AckSeq = static_cast<uint32_t>(key);
        ASSERT_EQ(pool.Put(key, std::move(w)), 0u);
      }
    }
  }  // closes and joins: everything queued is handled first
  EXPECT_EQ(calls.load(), 200 * 50);
  for (auto& [key, seqs] : seen) {
    ASSERT_EQ(seqs.size(), 200u);
    for (uint32_t i = 0; i < 200; i++) ASSERT_EQ(seqs[i], i) << key;
    EXPECT_EQ(threads[key].size(), 1u) << key;
  }
  ConnectionWorkers byProcessors(0, [](ConnectionWork&) {});
  EXPECT_GE(byProcessors.Count(), 1u);
}

// Gathered hand-over: work gathered on the producer's side reaches a sleeping worker at the next Flush;
// a full share is handed over without one, and a producer far ahead of its worker waits for room (the
// worker's queue stays bounded) instead of waiting forever; after Close nothing more is accepted.
TEST(WorkersTest, GatheredWorkIsHandedOverAtFlushOrWhenAShareIsFull) {
  std::atomic<int> calls{0};
  ConnectionWorkers pool(
      1,
      [&](ConnectionWork&) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        calls++;
      },
      ConnectionWorkers::kGatherItems * 2, 1 << 30);
  for (uint32_t i = 0; i < 3; i++) pool.PutDeferred(7, Numbered(i));
  EXPECT_EQ(pool.Flush(), 0u);
  for (int i = 0; i < 10000 && calls.load() < 3; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(calls.load(), 3);
  constexpr int kMany = 5000;
  for (uint32_t i = 0; i < kMany; i++) pool.PutDeferred(7, Numbered(i));
  // Not handled yet: gathered (under one share), queued (two shares) and in the worker's hands (two).
  EXPECT_GE(calls.load(), 3 + kMany - 5 * int(ConnectionWorkers::kGatherItems));
  pool.Close();
  pool.Join();
  EXPECT_EQ(calls.load(), 3 + kMany);
  pool.PutDeferred(7, Numbered(1));
  EXPECT_EQ(pool.Flush(), 1u);
}

}  // namespace
}  // namespace qm::tcp
