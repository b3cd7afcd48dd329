/*
 * Checks timestamp rounding and 32-bit wrap-around, metric name scrubbing, lookup and equality of
 * samples, and rounding up to an interval boundary, all on fixed inputs so that no result depends
 * on the clock.
 */
#include "runtime/telemetry.h"

#include <gtest/gtest.h>

namespace qm::telemetry {
namespace {

TEST(TsTest, Arithmetic) {
  EXPECT_EQ(Ts{120}.Ceil(60).v, 120u);
  EXPECT_EQ(Ts{121}.Ceil(60).v, 180u);
  EXPECT_EQ(Ts{179}.Floor(60).v, 120u);
  EXPECT_EQ(Ts{172805}.Yesterday().v, 86400u);
  EXPECT_EQ(Ts{86399}.Tomorrow().v, 86400u);
  // The subtraction wraps before the floor to a day: 86399 - 86400 gives 4294967295, whose day
  // starts at 49710 * 86400.
  EXPECT_EQ(Ts{86399}.Yesterday().v, 4294944000u);
  EXPECT_EQ(Ts{5}.Sub(10).v, 4294967291u);
  const Ts t{1000000};
  // Equal arguments must give an equal result, here within 999960..1000019.
  const Ts a = t.RandomlyWithin(60, 7);
  EXPECT_EQ(a, t.RandomlyWithin(60, 7));
  EXPECT_GE(a.v, t.Floor(60).v);
  EXPECT_LT(a.v, t.Floor(60).v + 60);
}

// Leading underscores vanish even when they come from replaced characters, while a trailing one
// stays.
TEST(ScrubTest, MetricNameComponents) {
  struct {
    std::string in, want;
  } cases[] = {{"My-DB.01", "my_db_01"},
               {"__x", "x"},
               {"a b!", "a_b_"},
               {"10.0.0.5", "10_0_0_5"},
               {"", ""},
               {"___", ""},
               {"--", ""},
               {"select_?", "select_?"},
               {"\xc3\xa9t\xc3\xa9", "t_"}};
  for (const auto& c : cases) EXPECT_EQ(ScrubMetricNameComponent(c.in), c.want) << c.in;
}

TEST(SampleTest, ObservationsMatchesAndEquality) {
  Sample s{42, Ts{100}, {}};
  EXPECT_TRUE(s.GetObservations().empty());
  s.Add({"host.queries.q.00000000000000ab.tput", 3, 'c'});
  s.Add({"host.queries.q.00000000000000ab.time_us", 9, 't'});
  // Re-adding a name replaces its value, so two metrics remain and tput reads 4.
  s.Add({"host.queries.q.00000000000000ab.tput", 4, 'c'});
  EXPECT_EQ(s.GetNumMetrics(), 2u);
  auto obs = s.GetObservations();
  ASSERT_EQ(obs.size(), 2u);
  EXPECT_EQ(obs[0].Host, 42u);
  EXPECT_EQ(obs[0].Timestamp.v, 100u);
  auto m = s.GetMatches("host.queries.q.%.tput");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].Substring, "00000000000000ab");
  EXPECT_EQ(m[0].Match.Value, 4);
  // Host and timestamp differ on purpose: equality looks at the points alone.
  Sample other{1, Ts{5}, s.Points};
  EXPECT_TRUE(s.Equal(other));
  other.Add({"x", 1, 'g'});
  EXPECT_FALSE(s.Equal(other));
}

TEST(BoundaryTest, NextWholeSecond) {
  using namespace std::chrono;
  const system_clock::time_point noon{seconds(1700000000)};
  // A time already on the boundary is returned unchanged, not moved to the next one.
  EXPECT_EQ(NextBoundary(noon, seconds(1)), noon);
  EXPECT_EQ(NextBoundary(noon + milliseconds(1), seconds(1)), noon + seconds(1));
}

}  // namespace
}  // namespace qm::telemetry
