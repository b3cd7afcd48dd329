#include "analytics/statement_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "analytics/events.h"

namespace qm::analytics {
namespace {

using testing::Ev;
using Clock = StatementStore::Clock;

Ev Complete(Ev e, int64_t firstUs, int64_t lastUs) {
  e.us(firstUs);
  e.e->complete = std::chrono::microseconds(lastUs);
  return e;
}

const StoreSnapshot::Family* Find(const StoreSnapshot& s, std::string_view digest, std::string_view action,
                                  std::string_view verb = {}) {
  for (const auto& f : s.families) {
    if (f.digest == digest && f.action == action && (verb.empty() || f.verb == verb)) return &f;
  }
  return nullptr;
}

uint64_t TotalCount(const StoreSnapshot& s) {
  uint64_t n = 0;
  for (const auto& f : s.families) n += f.totals.count;
  return n;
}

TEST(StatementStore, CountsEveryFigureOfAFamily) {
  StatementStore store({});
  const auto t0 = Clock::now();
  store.Add(*Complete(Ev(0xabc).verb("select").digest("select * from t where id = ?"), 80, 100).rows(0, 3), t0);
  store.Add(*Complete(Ev(0xabc).verb("select"), 900, 1000).error(1146).warnings(2).flags(0x0020 | 0x0010), t0);
  store.Add(*Complete(Ev(0xabc).verb("select"), 5, 2'000'000).error(1146), t0);
  store.Add(*Complete(Ev(0xabc, "execute").verb("select"), 10, 20).rows(4), t0);
  store.Add(*Ev(0xabc).blacklisted(), t0);
  store.Add(*Ev(0xabc, "login"), t0);

  const StoreSnapshot s = store.Snapshot();
  ASSERT_EQ(s.families.size(), 2u);
  const auto* q = Find(s, "0000000000000abc", "query");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->verb, "select");
  EXPECT_EQ(q->totals.count, 3u);
  EXPECT_NEAR(q->totals.seconds, 0.0001 + 0.001 + 2.0, 1e-12);
  EXPECT_NEAR(q->totals.firstByteSeconds, 0.000080 + 0.000900 + 0.000005, 1e-12);
  EXPECT_EQ(q->totals.rowsSent, 3u);
  EXPECT_EQ(q->totals.warnings, 2u);
  EXPECT_EQ(q->totals.noIndexUsed, 1u);
  EXPECT_EQ(q->totals.noGoodIndexUsed, 1u);
  ASSERT_EQ(q->totals.errors.size(), 1u);
  EXPECT_EQ(q->totals.errors[0], (std::pair<std::string, uint64_t>{"1146", 2}));
  // Bounds are inclusive: 100 µs falls in the first bucket, 1 ms in the fourth, 2 s in the one up to 2.5 s.
  std::array<uint64_t, kClassicBounds.size() + 1> classic{};
  classic[0] = 1;
  classic[3] = 1;
  classic[13] = 1;
  EXPECT_EQ(q->totals.classic, classic);
  EXPECT_EQ(q->totals.native.Count(), 3u);
  const auto* e = Find(s, "0000000000000abc", "execute");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->totals.rowsAffected, 4u);
  ASSERT_EQ(s.digests.size(), 1u);
  EXPECT_EQ(s.digests[0].text, "select * from t where id = ?");
}

TEST(StatementStore, NativeBucketsAreThoseOfSecondsAtSchemaFour) {
  StatementStore store({});
  store.Add(*Complete(Ev(1), 1, 1000), Clock::now());  // 1 ms
  const auto s = store.Snapshot();
  int key = 0;
  s.families[0].totals.native.ForEachBucket([&](int k, uint64_t) { key = k; });
  const int i = key - kNativeKeyOffset;  // the native bucket: (2^((i-1)/16), 2^(i/16)] seconds
  EXPECT_LT(std::pow(2.0, (i - 1) / 16.0), 0.001);
  EXPECT_GE(std::pow(2.0, i / 16.0), 0.001);
}

TEST(StatementStore, FamiliesBeyondTheBoundAreSummedUnderOther) {
  StoreSettings settings;
  settings.maxDigests = 2;
  StatementStore store(settings);
  const auto t0 = Clock::now();
  store.Add(*Ev(1).verb("select").us(10), t0);
  store.Add(*Ev(2).verb("insert").us(10), t0);
  store.Add(*Ev(3).verb("select").us(10), t0);
  store.Add(*Ev(4).verb("select").us(10), t0);
  store.Add(*Ev(5, "execute").verb("select").us(10), t0);

  const auto s = store.Snapshot();
  EXPECT_NE(Find(s, "0000000000000001", "query"), nullptr);
  EXPECT_NE(Find(s, "0000000000000002", "query"), nullptr);
  const auto* other = Find(s, "other", "query", "select");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->totals.count, 2u);
  ASSERT_NE(Find(s, "other", "execute", "select"), nullptr);
  EXPECT_EQ(TotalCount(s), 5u);
  EXPECT_EQ(s.digests.size(), 2u);  // text only for exported families
  EXPECT_EQ(s.tracked, 3u);
}

TEST(StatementStore, AHeavyWaitingFamilyReplacesTheLightestAndNoCounterGoesDown) {
  StoreSettings settings;
  settings.maxDigests = 2;
  StatementStore store(settings);
  auto now = Clock::now();
  store.Add(*Ev(1).us(1000), now);
  store.Add(*Ev(2).us(10), now);
  for (int i = 0; i < 5; i++) store.Add(*Ev(3).us(100).digest("select 3"), now);  // 500 µs waiting
  store.Maintain(now);
  auto s = store.Snapshot();
  EXPECT_EQ(Find(s, "0000000000000002", "query"), nullptr);
  EXPECT_EQ(Find(s, "0000000000000003", "query"), nullptr);  // let in, but without figures of its own yet
  const uint64_t otherBefore = Find(s, "other", "query")->totals.count;
  EXPECT_EQ(otherBefore, 5u);

  store.Add(*Ev(3).us(100).digest("select 3"), now);
  store.Add(*Ev(2).us(10), now);  // now waiting: counted under other
  s = store.Snapshot();
  const auto* three = Find(s, "0000000000000003", "query");
  ASSERT_NE(three, nullptr);
  EXPECT_EQ(three->totals.count, 1u);
  EXPECT_EQ(Find(s, "other", "query")->totals.count, otherBefore + 1);
  ASSERT_EQ(s.digests.size(), 2u);
  EXPECT_TRUE(s.digests[0].text == "select 3" || s.digests[1].text == "select 3");
}

TEST(StatementStore, IdleFamiliesAndNamesLeave) {
  StoreSettings settings;
  settings.idleLimit = std::chrono::hours(24);
  StatementStore store(settings);
  const auto t0 = Clock::now();
  store.Add(*Ev(1).user("app").db("shop").origin("10.0.0.5:51234"), t0);
  store.Add(*Ev(2).user("batch").db("shop").origin("[fe80::1]:3306"), t0 + std::chrono::hours(20));
  store.Maintain(t0 + std::chrono::hours(24));
  const auto s = store.Snapshot();
  ASSERT_EQ(s.families.size(), 1u);
  EXPECT_EQ(s.families[0].digest, "0000000000000002");
  ASSERT_EQ(s.users.size(), 1u);
  EXPECT_EQ(s.users[0].name, "batch");
  ASSERT_EQ(s.schemas.size(), 1u);
  EXPECT_EQ(s.schemas[0].totals.count, 2u);
  ASSERT_EQ(s.clients.size(), 1u);
  EXPECT_EQ(s.clients[0].name, "fe80::1");
}

TEST(StatementStore, BreakdownsCanBeSwitchedOff) {
  StoreSettings settings;
  settings.disableUserMetrics = true;
  settings.disableCallerMetrics = true;
  StatementStore store(settings);
  store.Add(*Ev(1).user("app").db("shop").origin("10.0.0.5:1"), Clock::now());
  const auto s = store.Snapshot();
  EXPECT_TRUE(s.users.empty());
  EXPECT_FALSE(s.users_enabled);
  EXPECT_EQ(s.schemas.size(), 1u);
  EXPECT_TRUE(s.clients.empty());
}

TEST(StatementStore, ClientHostAndLabelText) {
  EXPECT_EQ(ClientHostOf("10.0.0.5:51234"), "10.0.0.5");
  EXPECT_EQ(ClientHostOf("[fe80::1]:3306"), "fe80::1");
  EXPECT_EQ(ClientHostOf("localhost"), "localhost");

  EXPECT_EQ(LabelText("caf\xc3\xa9", 4), "caf");  // é is not cut in half
  EXPECT_EQ(LabelText("caf\xc3\xa9", 5), "caf\xc3\xa9");
  EXPECT_EQ(LabelText("a\xff"
                      "b\xc3",
                      10),
            "a?b?");
  EXPECT_EQ(LabelText(std::string(300, 'x'), kDigestTextLimit).size(), kDigestTextLimit);
}

}  // namespace
}  // namespace qm::analytics
