// Sends held to the end of a batch: sent at once outside a scope; inside one, held in order up to a block,
// sent when the outermost scope ends or on a flush, and never reordered when the target queue changes.
#include "runtime/held_sends.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm {
namespace {

std::vector<int> Queued(Channel<int>& ch) {
  std::vector<int> out;
  while (auto v = ch.TryReceive()) out.push_back(*v);
  return out;
}

TEST(HeldSends, OutsideAScopeEachSendGoesAtOnce) {
  auto ch = std::make_shared<Channel<int>>(16);
  EXPECT_TRUE(SendOrHold(ch, 1));
  EXPECT_EQ(Queued(*ch), std::vector<int>{1});
  ch->Close();
  EXPECT_FALSE(SendOrHold(ch, 2)) << "a closed queue refuses at once";
}

TEST(HeldSends, AScopeHoldsUpToABlockAndSendsTheRestInOrderAtItsEnd) {
  auto ch = std::make_shared<Channel<int>>(1024);
  const int n = static_cast<int>(kHeldBlock) + 10;
  {
    HoldSends outer;
    {
      HoldSends inner;
      for (int i = 0; i < n; i++) SendOrHold(ch, i);
    }
    // The first block went when it was full; the rest waits for the outermost scope.
    EXPECT_EQ(ch->Size(), kHeldBlock);
    SendOrHold(ch, n);
  }
  std::vector<int> want(static_cast<size_t>(n) + 1);
  for (int i = 0; i <= n; i++) want[static_cast<size_t>(i)] = i;
  EXPECT_EQ(Queued(*ch), want);
}

TEST(HeldSends, AFlushOrAnotherTargetSendsWhatIsHeldFirst) {
  auto a = std::make_shared<Channel<int>>(16);
  auto b = std::make_shared<Channel<int>>(16);
  auto strings = std::make_shared<Channel<std::string>>(16);
  HoldSends hold;
  SendOrHold(a, 1);
  SendOrHold(strings, std::string("s"));
  SendOrHold(a, 2);
  EXPECT_EQ(a->Size(), 0u);
  SendOrHold(b, 3);  // a's elements leave before b's
  EXPECT_EQ(Queued(*a), (std::vector<int>{1, 2}));
  EXPECT_EQ(b->Size(), 0u);
  FlushHeldSends();
  EXPECT_EQ(Queued(*b), std::vector<int>{3});
  EXPECT_EQ(strings->Size(), 1u);
}

TEST(HeldSends, EachThreadHoldsItsOwn) {
  auto ch = std::make_shared<Channel<int>>(16);
  HoldSends hold;
  SendOrHold(ch, 1);
  std::thread other([&] { SendOrHold(ch, 2); });  // no scope on that thread: sent at once
  other.join();
  EXPECT_EQ(Queued(*ch), std::vector<int>{2});
  FlushHeldSends();
  EXPECT_EQ(Queued(*ch), std::vector<int>{1});
}

// A sender that must not wait: what finds no room when it is sent is dropped and counted, the rest queued in
// order; a closed queue takes nothing and counts nothing.
TEST(HeldSends, TrySendOrHoldDropsAndCountsWhatFindsNoRoom) {
  const struct {
    const char* name;
    bool scope;
    bool closed;
    std::vector<int> queued;
    uint64_t dropped;
  } cases[] = {
      {"at once", false, false, {0, 1, 2, 3}, 6},
      {"held to the end of a batch", true, false, {0, 1, 2, 3}, 6},
      {"at once, closed", false, true, {}, 0},
      {"held, closed", true, true, {}, 0},
  };
  for (const auto& c : cases) {
    auto ch = std::make_shared<Channel<int>>(4);
    if (c.closed) ch->Close();
    std::atomic<uint64_t> dropped{0};
    {
      std::optional<HoldSends> hold;
      if (c.scope) hold.emplace();
      for (int i = 0; i < 10; i++) TrySendOrHold(ch, i, dropped);
      if (c.scope) {
        EXPECT_EQ(ch->Size(), 0u) << c.name << ": held";
      }
    }
    EXPECT_EQ(Queued(*ch), c.queued) << c.name;
    EXPECT_EQ(dropped.load(), c.dropped) << c.name;
  }
}

}  // namespace
}  // namespace qm
