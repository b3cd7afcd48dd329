/*
 * Builds query events by hand, adds them to a Profile and compares its families, totals and
 * per-name groups with figures worked out from the inputs. Events share a family when both action
 * and id agree, while the totals and groups run across families. The later tests check how client
 * hosts, bounded shares and latency decades are derived, partly without a Profile.
 */
#include "analytics/profile.h"

#include <gtest/gtest.h>

namespace qm::analytics {
namespace {

// One time sets three fields: 300 gives the text "SELECT 300", a completion of 300 µs and a
// duration of 150 µs. The start is fixed at 100 s, so events differ in when they end but not in
// when they begin.
mysql::QueryEvent Event(uint64_t id, const char* action, int64_t completeUs, const char* origin, uint16_t error = 0) {
  mysql::QueryEvent e;
  e.query = id;
  e.action = action;
  e.verb = "select";
  e.digest = "select ?";
  e.text = "SELECT " + std::to_string(completeUs);
  e.origin = origin;
  e.user = "app";
  e.database = "shop";
  e.errors = error;
  e.timestamp = std::chrono::seconds(100);
  e.duration = std::chrono::microseconds(completeUs / 2);
  e.complete = std::chrono::microseconds(completeUs);
  return e;
}

TEST(ProfileTest, FamiliesByActionAndIdWithTheirSlowestTextAndShares) {
  Profile p;
  for (auto e : {Event(7, "execute", 300, "10.0.0.5:4000"), Event(7, "execute", 900, "10.0.0.6:4001", 1062),
                 Event(7, "prepare", 50, "10.0.0.5:4000"), Event(7, "execute", 200, "10.0.0.5:4002")}) {
    p.Add(e);
  }
  ASSERT_EQ(p.Families().size(), 2u);
  const ProfileFamily* exec = nullptr;
  for (const ProfileFamily* f : p.Families()) {
    if (f->action == "execute") exec = f;
  }
  ASSERT_NE(exec, nullptr);
  EXPECT_EQ(exec->stats.calls, 3u);
  // 300 + 900 + 200; the prepare event has the same id 7, but its 50 µs belong to the other
  // family. First bytes are the halves, 150 + 450 + 100.
  EXPECT_EQ(exec->stats.totalUs, 1400u);
  EXPECT_EQ(exec->stats.firstByteUs, 700u);
  EXPECT_EQ(exec->stats.errors, 1u);
  EXPECT_EQ(exec->errorCodes.at(1062), 1u);
  EXPECT_EQ(exec->slowestUs, 900u);
  EXPECT_EQ(exec->slowestText, "SELECT 900");
  EXPECT_EQ(exec->clients.Sorted(), (std::vector<std::pair<std::string, uint64_t>>{{"10.0.0.5", 2}, {"10.0.0.6", 1}}));
  EXPECT_EQ(p.Totals().calls, 4u);
  EXPECT_EQ(p.Clients().at("10.0.0.5").calls, 3u);
  // From the shared start to the latest completion. Measured between completions it would be 900 -
  // 50 = 850.
  EXPECT_EQ(p.Last() - p.First(), std::chrono::microseconds(900));
}

TEST(ProfileTest, GroupsCountEveryEventWhateverTheOrderOfNames) {
  // Users, databases and clients that alternate, and one family whose events name two verbs: each event
  // counts under its own names.
  struct Case {
    const char *user, *database, *verb, *origin;
  };
  const Case cases[] = {{"app", "shop", "select", "10.0.0.5:1"},
                        {"ops", "shop", "select", "10.0.0.6:1"},
                        {"app", "crm", "select", "10.0.0.5:2"},
                        {"ops", "crm", "call", "10.0.0.5:3"},
                        {"app", "shop", "select", "10.0.0.6:2"}};
  Profile p;
  for (const Case& c : cases) {
    auto e = Event(7, "query", 100, c.origin);
    e.user = c.user;
    e.database = c.database;
    e.verb = c.verb;
    p.Add(e);
  }
  auto calls = [](const StatsByName& m) {
    std::map<std::string, uint64_t> out;
    for (const auto& [name, s] : m) out[name] = s.calls;
    return out;
  };
  using Counts = std::map<std::string, uint64_t>;
  EXPECT_EQ(calls(p.Users()), (Counts{{"app", 3}, {"ops", 2}}));
  EXPECT_EQ(calls(p.Databases()), (Counts{{"crm", 2}, {"shop", 3}}));
  EXPECT_EQ(calls(p.Verbs()), (Counts{{"call", 1}, {"select", 4}}));
  EXPECT_EQ(calls(p.Clients()), (Counts{{"10.0.0.5", 3}, {"10.0.0.6", 2}}));
  ASSERT_EQ(p.Families().size(), 1u);
  EXPECT_EQ(p.Families()[0]->users.Sorted(), (std::vector<std::pair<std::string, uint64_t>>{{"app", 3}, {"ops", 2}}));
}

TEST(ProfileTest, ClientHostsWithoutPorts) {
  // A port is cut off and brackets are removed, but the colons of a bare IPv6 address must not be
  // taken for a port separator: ::1 stays whole.
  const struct {
    const char* origin;
    const char* host;
  } cases[] = {
      {"10.0.0.5:51234", "10.0.0.5"}, {"[fe80::1]:3306", "fe80::1"}, {"::1", "::1"}, {"", ""}, {"host", "host"}};
  for (const auto& c : cases) EXPECT_EQ(ClientHost(c.origin), c.host) << c.origin;
}

TEST(ProfileTest, SharesAreBounded) {
  ShareCounter c;
  // The first kMaxShares names get entries of their own; the ten after them are pooled under
  // "(other)". client0 already has an entry, so its later 5 adds to it: 1 + 5 = 6.
  for (size_t i = 0; i < ShareCounter::kMaxShares + 10; i++) c.Add("client" + std::to_string(i));
  c.Add("client0", 5);
  const auto sorted = c.Sorted();
  EXPECT_EQ(sorted.size(), ShareCounter::kMaxShares + 1);
  EXPECT_EQ(sorted[0], (std::pair<std::string, uint64_t>{"(other)", 10}));
  EXPECT_EQ(sorted[1], (std::pair<std::string, uint64_t>{"client0", 6}));
}

TEST(ProfileTest, ACopiedShareCounterCountsIntoItsOwnNames) {
  // The counter remembers the entry it counted last; a copy must not count into the original's.
  ShareCounter a;
  a.Add("app");
  ShareCounter b = a;
  b.Add("app", 2);
  // Assignment is checked as well as construction: both hold 3 here, and the last Add must raise b
  // to 4 and leave a at 3.
  a = b;
  b.Add("app");
  EXPECT_EQ(a.Sorted(), (std::vector<std::pair<std::string, uint64_t>>{{"app", 3}}));
  EXPECT_EQ(b.Sorted(), (std::vector<std::pair<std::string, uint64_t>>{{"app", 4}}));
}

TEST(ProfileTest, DecadesOfTheLatencyChart) {
  // Counted exactly from the times, powers of ten included in the decade they begin.
  Profile p;
  for (int64_t us : {0, 9, 10, 99, 100, 999, 1000, 4300, 999999, 1000000, 10000000, 500000000}) {
    auto e = Event(1, "query", us, "10.0.0.5:4000");
    p.Add(e);
  }
  const auto& d = p.Totals().decades;
  // Slot 0 holds what is below 10 µs and slot 7 what is 10 s or more. 999999 falls in slot 5 and
  // 1000000 in slot 6; slot 4 stays empty because no time lies between 10000 and 99999.
  EXPECT_EQ(std::vector<uint64_t>(d.begin(), d.end()), (std::vector<uint64_t>{2, 2, 2, 2, 0, 1, 1, 2}));
  // From a histogram alone (merged ones): by the middle of each bucket, under- and overflow at the ends.
  Histogram h;
  for (double us : {0.0, 3.0, 42.0, 420.0, 4200.0, 4300.0, 2.5e6, 3e7, 5e8}) h.Record(us);
  EXPECT_EQ(DecadeCounts(h), (std::vector<uint64_t>{2, 1, 1, 2, 0, 0, 1, 2}));
}

}  // namespace
}  // namespace qm::analytics
