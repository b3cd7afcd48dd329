#include "tcp/list.h"

#include <gtest/gtest.h>

namespace qm::tcp {
namespace {

using V = std::vector<uint64_t>;

TEST(ListTest, CapacityOneReusesTheFreedIndexAtOnce) {
  List l(1);
  EXPECT_EQ(l.PushBack(7), 0u);
  EXPECT_EQ(l.Front(), 0u);
  EXPECT_EQ(l.Back(), 0u);
  List::Forced f = l.ForceBack(8);
  EXPECT_EQ(f.index, 0u);
  EXPECT_EQ(f.evictedIndex, 0u);
  EXPECT_EQ(f.evictedValue, 7u);
  EXPECT_EQ(l.Get(0), 8u);
}

TEST(ListTest, RemovedIndexIsReusedAndBothDirectionsAgree) {
  List l(3);
  l.PushBack(1);
  IdxType two = l.PushBack(2);
  l.PushBack(3);
  EXPECT_EQ(l.Remove(two), 2u);
  EXPECT_EQ(l.PushBack(4), two);
  EXPECT_EQ(l.GetAllElements(), (V{1, 3, 4, 4, 3, 1}));
  EXPECT_TRUE(l.IsFull());
  EXPECT_EQ(l.SpaceLeft(), 0);
}

TEST(ListTest, MovesKeepIndices) {
  List l(4);
  IdxType a = l.PushBack(1), b = l.PushBack(2), c = l.PushBack(3);
  l.MoveToBack(a);  // the front: only the start of the circle moves
  EXPECT_EQ(l.GetAllElements(), (V{2, 3, 1, 1, 3, 2}));
  l.MoveToBack(a);  // already the back
  EXPECT_EQ(l.GetAllElements(), (V{2, 3, 1, 1, 3, 2}));
  l.MoveToBack(b);  // from the middle... b is the front now
  EXPECT_EQ(l.GetAllElements(), (V{3, 1, 2, 2, 1, 3}));
  l.MoveToFront(a);
  EXPECT_EQ(l.GetAllElements(), (V{1, 3, 2, 2, 3, 1}));
  l.MoveToBack(c);  // a middle node
  EXPECT_EQ(l.GetAllElements(), (V{1, 2, 3, 3, 2, 1}));
  EXPECT_EQ(l.Get(a), 1u);
  EXPECT_EQ(l.Get(b), 2u);
  EXPECT_EQ(l.Get(c), 3u);
}

TEST(ListTest, ForcedPushesEvictFromTheOtherEnd) {
  List l(2);
  l.PushBack(1);
  l.PushBack(2);
  List::Forced f = l.ForceFront(0);
  EXPECT_EQ(f.evictedValue, 2u);
  EXPECT_EQ(l.GetAllElements(), (V{0, 1, 1, 0}));
  f = l.ForceBack(9);
  EXPECT_EQ(f.evictedValue, 0u);
  EXPECT_NE(f.evictedIndex, kInvalidIdx);
  EXPECT_EQ(l.GetAllElements(), (V{1, 9, 9, 1}));
  List m(2);
  EXPECT_EQ(m.ForceBack(5).evictedIndex, kInvalidIdx);
}

TEST(ListTest, ProgrammingErrors) {
  EXPECT_THROW({ List l(0); }, ContainerError);
  List l(2);
  EXPECT_EQ(l.Front(), kInvalidIdx);
  EXPECT_EQ(l.Back(), kInvalidIdx);
  EXPECT_THROW(l.Remove(0), ContainerError);
  IdxType i = l.PushBack(1);
  l.Remove(i);
  try {
    l.Get(i);
    FAIL();
  } catch (const ContainerError& e) {
    EXPECT_STREQ(e.what(), "Get with invalid idx");
  }
  try {
    l.Remove(i);
    FAIL();
  } catch (const ContainerError& e) {
    EXPECT_STREQ(e.what(), "Remove and item not present");
  }
  EXPECT_THROW(l.Get(7), ContainerError);  // an index no node was ever made for
  l.PushBack(2);
  l.PushBack(3);
  EXPECT_THROW(l.PushBack(4), ContainerError);  // full: ForceBack is the way to push then
}

// Nodes are made as the list first grows and reused after removals; emptying the list with Init starts
// the numbering again, and the room reserved at the start is never exceeded.
TEST(ListTest, NodesAreMadeAsTheListGrowsAndReusedAfterInit) {
  List l(1000);
  for (uint64_t v = 0; v < 1000; v++) EXPECT_EQ(l.PushBack(v), v);
  EXPECT_TRUE(l.IsFull());
  for (IdxType i = 0; i < 1000; i += 2) l.Remove(i);
  for (uint64_t v = 0; v < 500; v++) EXPECT_EQ(l.PushBack(v) % 2, 0u);
  l.Init();
  EXPECT_TRUE(l.IsEmpty());
  EXPECT_EQ(l.PushBack(5), 0u);
  EXPECT_EQ(l.GetAllElements(), (V{5, 5}));
}

TEST(LruTest, PushStatusesAndEviction) {
  Lru lru(2);
  EXPECT_EQ(lru.Push('a').status, kPushAdded);
  EXPECT_EQ(lru.Push('b').status, kPushAdded);
  EXPECT_EQ(lru.Push('a').status, kPushPresent);  // order now b, a
  Lru::Pushed p = lru.Push('c');
  EXPECT_EQ(p.status, kPushEvicted);
  EXPECT_EQ(p.evicted, uint64_t('b'));
  EXPECT_FALSE(lru.Exists('b'));
  EXPECT_FALSE(lru.Evict('b'));
  EXPECT_TRUE(lru.Evict('a'));
  EXPECT_FALSE(lru.Exists('a'));
  EXPECT_THROW({ Lru bad(0); }, ContainerError);
}

}  // namespace
}  // namespace qm::tcp
