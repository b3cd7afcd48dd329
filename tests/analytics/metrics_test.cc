/*
 * Feeds hand-built query events to the per-second metrics and checks the names and values that
 * come out. Most tests add events to a QueryMetrics, take one report through ReportOf and look the
 * figures up by name in the map from Values. A report uses up what was counted, so events must be
 * added before it and a second report starts from zero. The last test runs the same counting as a
 * consumer on the fan-out's thread, with queues at both ends.
 */
#include "analytics/metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "analytics/events.h"

namespace qm::analytics {
namespace {

using telemetry::Sample;
using telemetry::Ts;
using testing::Ev;

constexpr uint64_t kId = 0x00000000000abcde;
// kId as 16 zero-padded hex digits. The letter before the id follows the event's action: q for
// query, e for execute, c for close.
const std::string kBase = "host.queries.q.00000000000abcde";

// The specimens of a sample as name -> value, for compact expectations.
std::map<std::string, double> Values(const Sample& s) {
  std::map<std::string, double> out;
  for (const auto& [name, sp] : s.Points) out[name] = sp.Value;
  return out;
}

// A missing report is recorded as a failure and replaced by an empty sample, so a later at() on
// its values throws instead of reading an empty optional.
Sample ReportOf(QueryMetrics& m, uint32_t t = 100, uint64_t host = 7) {
  auto s = m.Report(Ts{t}, host, false);
  EXPECT_TRUE(s.has_value());
  return s ? *s : Sample{};
}

TEST(MetricsTest, CountsTimesAndBreakdownsOfOneSecond) {
  MetricsSettings settings;
  QueryMetrics m(settings);
  m.Add(*Ev(kId).us(1500).db("Shop-DB").user("app").origin("10.0.0.5:51234").verb("select").rows(2, 10));
  // The three bits set in 0x0830 account for the slow, no_index and no_good_index counts of 1
  // below.
  m.Add(*Ev(kId).us(2501).db("Shop-DB").user("app").origin("[fe80::1]:3306").verb("select").warnings(3).flags(0x0830));
  m.Add(*Ev(0x1, "execute").us(1000).db("shop_db").error(1064));
  const Sample s = ReportOf(m);
  EXPECT_EQ(s.Host, 7u);
  EXPECT_EQ(s.Timestamp.v, 100u);
  const auto v = Values(s);
  EXPECT_EQ(v.at(kBase + ".tput"), 2);
  EXPECT_EQ(v.at(kBase + ".time_us"), 4001);
  // Total time over executions: (1500 + 2501) / 2 = 2000.5, so the division must not be a
  // whole-number one.
  EXPECT_EQ(v.at(kBase + ".latency_us"), 2000.5);
  EXPECT_EQ(v.at(kBase + ".affected_rows.tput"), 2);
  EXPECT_EQ(v.at(kBase + ".rows_sent.tput"), 10);
  EXPECT_EQ(v.at(kBase + ".warnings.tput"), 3);
  EXPECT_EQ(v.at(kBase + ".slow.tput"), 1);
  EXPECT_EQ(v.at(kBase + ".no_index.tput"), 1);
  EXPECT_EQ(v.at(kBase + ".no_good_index.tput"), 1);
  EXPECT_EQ(v.at("host.queries.e.0000000000000001.errors.1064.tput"), 1);
  EXPECT_EQ(v.at("host.totals.queries.tput"), 3);
  EXPECT_EQ(v.at("host.totals.queries.errors.tput"), 1);
  // "Shop-DB" and "shop_db" scrub to one database.
  EXPECT_EQ(v.at("host.dbs.shop_db.tput"), 3);
  EXPECT_EQ(v.at("host.users.app.tput"), 2);
  EXPECT_EQ(v.at("host.verbs.select.tput"), 2);
  EXPECT_EQ(v.at("host.callers.10_0_0_5.tput"), 1);
  // The port and brackets are dropped, and the two colons in a row become a single underscore.
  EXPECT_EQ(v.at("host.callers.fe80_1.tput"), 1);
  EXPECT_EQ(v.at("agents.qm_mysql_query.queries.tput"), 3);
  EXPECT_EQ(s.Points.at("agents.qm_mysql_query.queries.tput").Type, 'd');
  EXPECT_EQ(s.Points.at(kBase + ".tput").Type, 'c');
  // What was not counted is absent from the sample, not present as 0; the only error belongs to
  // the execute family.
  EXPECT_FALSE(v.contains(kBase + ".errors.tput"));
  EXPECT_FALSE(v.contains("host.totals.queries.tagged.tput"));
}

// An event of zero duration adds its rows and warnings but no throughput or time, while a close is
// counted even at zero.
TEST(MetricsTest, ZeroDurationCountsFlagsButNoExecutionCloseAlwaysCounts) {
  QueryMetrics m(MetricsSettings{});
  m.Add(*Ev(kId).ns(0).rows(4).warnings(1));
  m.Add(*Ev(0x2, "close").ns(0));
  const auto v = Values(ReportOf(m));
  EXPECT_FALSE(v.contains(kBase + ".tput"));
  EXPECT_FALSE(v.contains(kBase + ".time_us"));
  EXPECT_EQ(v.at(kBase + ".affected_rows.tput"), 4);
  EXPECT_EQ(v.at(kBase + ".warnings.tput"), 1);
  EXPECT_EQ(v.at("host.queries.c.0000000000000002.tput"), 1);
}

TEST(MetricsTest, ExplainProbesCountTimeButNoFlagsOrTags) {
  QueryMetrics m(MetricsSettings{});
  // The qmopts tag marks the probe. The event also carries an error, warnings, a flag and an
  // ordinary tag, so the loop below can show that none of them leaves a metric under any name.
  m.Add(*Ev(kId).tag("qmopts", "sampleexplain").tag("app", "web").warnings(2).error(1146).rows(1).flags(0x0800));
  const auto v = Values(ReportOf(m));
  EXPECT_EQ(v.at(kBase + ".tput"), 1);
  EXPECT_EQ(v.at(kBase + ".affected_rows.tput"), 1);
  for (const auto& [name, value] : v) {
    EXPECT_EQ(name.find("warnings"), std::string::npos) << name;
    EXPECT_EQ(name.find("errors"), std::string::npos) << name;
    EXPECT_EQ(name.find("slow"), std::string::npos) << name;
    EXPECT_EQ(name.find("tagged"), std::string::npos) << name;
  }
}

TEST(MetricsTest, TagsFeedTagFamiliesAndTheTaggedTotal) {
  QueryMetrics m(MetricsSettings{});
  // "App" and "Web.1" scrub to the same names as the second event's tag. "!!" leaves no usable
  // name and must add no family, which the size check at the end would reveal.
  m.Add(*Ev(kId).tag("App", "Web.1").tag("!!", "x"));
  m.Add(*Ev(kId).tag("app", "web_1"));
  const auto v = Values(ReportOf(m));
  EXPECT_EQ(v.at("host.queries.tagged.app.web_1.tput"), 2);
  EXPECT_EQ(v.at("host.totals.queries.tagged.tput"), 2);
  // Three specimens each for the family, the totals, the tag family and the tagged total, plus the self metric.
  EXPECT_EQ(v.size(), 3u * 4 + 1);
}

TEST(MetricsTest, ErrorsThatScrubAlikeShareOneEntry) {
  FamilyStats f;
  f.Count = 1;
  f.Duration = std::chrono::microseconds(5);
  f.TotalErrors = 2;
  f.Errors = {{"1064", 2}};
  Sample s;
  std::string base = "b";
  addSpecimens(base, f, s, 8);
  EXPECT_EQ(s.Get("b.errors.1064.tput").Value, 16);
  EXPECT_EQ(s.Get("b.errors.tput").Value, 16);
  // The name buffer is passed by reference and must come back unchanged, ready for the next
  // family; the family's counts are cleared for the next second.
  EXPECT_EQ(base, "b");
  EXPECT_EQ(f.Count, 0u);
  EXPECT_TRUE(f.Errors.empty());
}

TEST(MetricsTest, SubsamplingScalesCountsButNotLatency) {
  MetricsSettings settings;
  settings.SubsamplingScalingFactor = ScalingFactorFor(3, true);
  ASSERT_EQ(settings.SubsamplingScalingFactor, 8u);
  EXPECT_EQ(ScalingFactorFor(3, false), 1u);
  // 2^64 does not fit in 64 bits, and the expected factor is 0.
  EXPECT_EQ(ScalingFactorFor(64, true), 0u);
  QueryMetrics m(settings);
  for (int i = 0; i < 5; i++) m.Add(*Ev(kId).us(200).rows(1, 3));
  const auto v = Values(ReportOf(m));
  EXPECT_EQ(v.at(kBase + ".tput"), 40);
  // 5 events * 200 µs * 8 = 8000; divided by the scaled count of 40 this gives the unscaled
  // latency of 200.
  EXPECT_EQ(v.at(kBase + ".time_us"), 8000);
  EXPECT_EQ(v.at(kBase + ".latency_us"), 200);
  EXPECT_EQ(v.at(kBase + ".rows_sent.tput"), 120);
  EXPECT_EQ(v.at(kBase + ".affected_rows.tput"), 40);
}

TEST(MetricsTest, DisabledBreakdownsAndUnusableNamesAreSkipped) {
  MetricsSettings settings;
  settings.DisableDbMetrics = settings.DisableUserMetrics = settings.DisableCallerMetrics = true;
  settings.DisableTagging = true;
  QueryMetrics m(settings);
  // The verb "--" scrubs to nothing, so it gets no family although verbs are not disabled. The
  // next two events are left out altogether, hence QueriesSeen() of 1.
  m.Add(*Ev(kId).db("shop").user("app").origin("10.0.0.1:1").tag("a", "b").verb("--"));
  m.Add(*Ev(kId, "unknown-action"));
  m.Add(*Ev(kId).blacklisted());
  const auto v = Values(ReportOf(m));
  for (const auto& [name, value] : v) {
    EXPECT_TRUE(name.starts_with("host.queries.q.") || name.starts_with("host.totals.queries.") ||
                name.starts_with("agents."))
        << name;
  }
  EXPECT_EQ(v.at(kBase + ".tput"), 1);
  EXPECT_EQ(m.QueriesSeen(), 1u);
}

TEST(MetricsTest, QuietSecondSendsNothingAndPruningDropsIdleFamilies) {
  QueryMetrics m(MetricsSettings{});
  m.Add(*Ev(kId).db("a").user("u").verb("select").origin("h:1").tag("t", "v"));
  ASSERT_TRUE(m.Report(Ts{1}, 0, false).has_value());
  EXPECT_FALSE(m.Report(Ts{2}, 0, false).has_value());  // families exist but counted nothing
  EXPECT_TRUE(m.Report(Ts{2}, 0, true).has_value());    // dry run still reports the self metric
  EXPECT_GT(m.FamilyCount(), 0u);
  m.Prune();
  EXPECT_EQ(m.FamilyCount(), 0u);
  // A family counted since the last report survives pruning; names resolve again after pruning.
  m.Add(*Ev(kId).db("a"));
  m.Prune();
  // The two are the query's family and the database's. The pruned family keeps its count of 1, so
  // the next event brings host.dbs.a to 2.
  EXPECT_EQ(m.FamilyCount(), 2u);
  m.Add(*Ev(kId).db("a"));
  EXPECT_EQ(Values(ReportOf(m)).at("host.dbs.a.tput"), 2);
}

// The metrics on the fan-out: a sample at each turn of the second, a check-in with each, and what the last,
// partial second counted when the input ends.
TEST(MetricsConsumerTest, ReportsEachTickChecksInAndFlushesAtTheEnd) {
  auto inbound = std::make_shared<mysql::QueryEventQueue>(64);
  auto out = std::make_shared<SampleQueue>(32);
  std::atomic<int> checkins{0};
  MetricsSettings settings;
  MetricsTaskOptions opts;
  opts.hostID = 9;
  // Shortens the reporting second so that ticks come quickly.
  opts.second = std::chrono::milliseconds(20);
  // Only a pointer is handed over, so settings must outlive the fan-out that uses it.
  opts.settings = &settings;
  // Runs on the fan-out's thread while the test's own thread goes on, which is why checkins is
  // atomic.
  opts.checkin = [&](std::string_view task, std::string_view status, std::string_view msg) {
    EXPECT_EQ(task, "sampleMetrics");
    EXPECT_EQ(status, "OK");
    EXPECT_EQ(msg, "");
    checkins++;
  };
  std::vector<std::unique_ptr<EventConsumer>> consumers;
  consumers.push_back(std::make_unique<MetricsConsumer>(out, opts));
  FanOut fan(std::move(consumers));
  std::thread task([&] { fan.Run(*inbound); });
  ASSERT_TRUE(inbound->Send(Ev(kId)));
  auto first = out->Receive();  // the tick after the event reports it
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Host, 9u);
  EXPECT_EQ(first->Get(kBase + ".tput").Value, 1);
  ASSERT_TRUE(inbound->Send(Ev(kId)));
  inbound->Close();
  // Joining first ensures the final report is already in the queue; TryReceive does not wait for
  // one.
  task.join();
  double total = 0;
  while (auto s = out->TryReceive()) total += s->Get(kBase + ".tput").Value;
  EXPECT_EQ(total, 1);  // the second event arrives in a later tick or in the final report, never lost
  EXPECT_GE(checkins.load(), 1);
}

}  // namespace
}  // namespace qm::analytics
