/*
 * Checks the histogram against answers worked out from the raw values: quantiles, extremes, bucket
 * bounds, memory and merging. Make produces repeatable samples from a fixed seed, Exact sorts them
 * to find the true quantile, and BucketWidthAt gives the error allowed at that point. Values are
 * times in microseconds; KeyOf maps a value to a bucket whose upper bound is inclusive, or to the
 * underflow or overflow key.
 */
#include "analytics/histogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace qm::analytics {
namespace {

// Uniform doubles in [0, 1) from a fixed generator, the same on every library.
class Uniform {
 public:
  explicit Uniform(uint64_t seed) : g_(seed) {}
  // Keeps the top 53 of 64 random bits, as many as a double's significand holds, and scales by
  // 2^-53, so the result is exact and never reaches 1.
  double operator()() { return double(g_() >> 11) * 0x1.0p-53; }

 private:
  std::mt19937_64 g_;
};

// The nearest-rank quantile: the ceil(q * n)-th smallest value.
double Exact(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  // The small subtraction keeps a product that rounds a hair above a whole number from moving up a
  // rank: 0.95 * 20000 must give 19000, not 19001. The clamp below needs at least one value in v.
  size_t rank = static_cast<size_t>(std::ceil(q * double(v.size()) - 1e-9));
  rank = std::clamp<size_t>(rank, 1, v.size());
  return v[rank - 1];
}

// Returns 0 outside the bucketed range, which makes the quantile check demand an exact match
// there.
double BucketWidthAt(double us) {
  const int k = Histogram::KeyOf(us);
  if (k < 0 || k > Histogram::kMaxKey) return 0;
  return Histogram::UpperBound(k) - Histogram::LowerBound(k);
}

// Each call starts again from seed 42, so a kind repeats its sequence and a smaller n gives a
// prefix of it. An unknown kind returns an empty vector.
std::vector<double> Make(const std::string& kind, size_t n) {
  Uniform u(42);
  std::vector<double> v;
  for (size_t i = 0; i < n; i++) {
    if (kind == "uniform") {
      v.push_back(100 + 9900 * u());  // 100 µs .. 10 ms
    } else if (kind == "bimodal") {
      // A cache hit near 80 µs for 90 %, a disk read near 12 ms for the rest.
      v.push_back(u() < 0.9 ? 70 + 20 * u() : 10000 + 4000 * u());
    } else if (kind == "heavy-tailed") {
      // u() stays below 1, so the base 1 - u() is never 0. At u() = 0.9 the value is 50 *
      // 10^(1/1.2), about 341 µs.
      v.push_back(50 / std::pow(1 - u(), 1 / 1.2));  // Pareto, minimum 50 µs, shape 1.2
    } else if (kind == "integers") {
      v.push_back(double(1 + static_cast<int>(u() * 40)));  // whole microseconds near the bottom
    } else if (kind == "one value") {
      v.push_back(1234.5);
    }
  }
  return v;
}

TEST(HistogramTest, QuantilesLieWithinOneBucketOfTheExactOnes) {
  const struct {
    const char* kind;
    size_t n;
  } cases[] = {
      {"uniform", 20000}, {"bimodal", 20000}, {"heavy-tailed", 20000}, {"integers", 5000},
      {"one value", 7},   {"uniform", 1},     {"bimodal", 3},
  };
  for (const auto& c : cases) {
    const std::vector<double> values = Make(c.kind, c.n);
    Histogram h;
    for (double x : values) h.Record(x);
    ASSERT_EQ(h.Count(), c.n) << c.kind;
    for (double q : {0.5, 0.95, 0.99, 0.999}) {
      const double exact = Exact(values, q);
      const double got = h.Quantile(q);
      EXPECT_LE(std::fabs(got - exact), BucketWidthAt(exact))
          << c.kind << " n=" << c.n << " q=" << q << " exact " << exact << " got " << got;
    }
    EXPECT_EQ(h.Min(), *std::min_element(values.begin(), values.end())) << c.kind;
    EXPECT_EQ(h.Max(), *std::max_element(values.begin(), values.end())) << c.kind;
  }
}

TEST(HistogramTest, OneValueComesOutExact) {
  Histogram h;
  for (int i = 0; i < 5; i++) h.Record(1234.5);
  // Stricter than one bucket's width: minimum and maximum are both 1234.5, so a quantile answered
  // with a bucket bound would fail.
  for (double q : {0.5, 0.95, 0.99, 0.999, 1.0}) EXPECT_EQ(h.Quantile(q), 1234.5) << q;
  EXPECT_EQ(h.Mean(), 1234.5);
}

TEST(HistogramTest, EmptyHasNoValuesAndHoldsNoBuckets) {
  Histogram h;
  EXPECT_EQ(h.Count(), 0u);
  EXPECT_EQ(h.Quantile(0.5), 0);
  EXPECT_EQ(h.Quantile(0.999), 0);
  EXPECT_EQ(h.Min(), 0);
  EXPECT_EQ(h.Max(), 0);
  EXPECT_EQ(h.Mean(), 0);
  EXPECT_EQ(h.BucketsHeld(), 0u);
}

TEST(HistogramTest, BucketsAreAtMostFivePercentWideFromOneMicrosecondToPastOneHundredSeconds) {
  EXPECT_EQ(Histogram::KeyOf(1.0), 0);
  EXPECT_GE(Histogram::UpperBound(Histogram::kMaxKey), 100e6);
  for (int k = 0; k <= Histogram::kMaxKey; k++) {
    const double lo = Histogram::LowerBound(k), hi = Histogram::UpperBound(k);
    ASSERT_LE(hi / lo - 1, 0.05) << k;
    // A value on a bound belongs to the bucket below it; just above, to the next one.
    ASSERT_EQ(Histogram::KeyOf(hi), k) << k;
    ASSERT_EQ(Histogram::KeyOf(std::nextafter(hi, 0)), k) << k;
    ASSERT_EQ(Histogram::KeyOf(std::nextafter(lo, 1e300)), k) << k;
    // The lower bound is exclusive and belongs to the neighbour below; for k = 0 that means key
    // -1, under the first bucket.
    ASSERT_EQ(Histogram::KeyOf(lo), k - 1) << k;
  }
}

TEST(HistogramTest, ValuesOutsideTheRangeAreCountedAsUnderAndOverflow) {
  Histogram h;
  // Three values underflow, 10.0 lands in a bucket, and the last two (200 s and more) overflow,
  // which makes up the count of 6.
  for (double x : {0.0, 0.5, -3.0, 10.0, 200e6, 1e12}) h.Record(x);
  EXPECT_EQ(h.Count(), 6u);
  EXPECT_EQ(h.Underflow(), 3u);
  EXPECT_EQ(Histogram::KeyOf(4e-320), Histogram::kUnderflowKey);  // subnormal
  EXPECT_EQ(Histogram::KeyOf(HUGE_VAL), Histogram::kOverflowKey);
  EXPECT_EQ(h.Overflow(), 2u);
  EXPECT_EQ(h.Min(), -3.0);
  EXPECT_EQ(h.Max(), 1e12);
  EXPECT_EQ(h.Quantile(0.5), -3.0);  // the third smallest is underflow: the minimum stands for it
  EXPECT_EQ(h.Quantile(1.0), 1e12);
  uint64_t inBuckets = 0;
  h.ForEachBucket([&](int, uint64_t c) { inBuckets += c; });
  EXPECT_EQ(inBuckets, 1u);
  EXPECT_LE(h.BucketsHeld(), size_t(Histogram::kMaxKey + 1));
}

TEST(HistogramTest, MemoryStaysWithinItsBound) {
  // Times that creep up bucket by bucket, then down again below the first, over the whole range.
  Histogram up, down, merged;
  // Upper bounds are inclusive, so each k puts one value into bucket k and the loop fills the
  // whole range.
  for (int k = 0; k <= Histogram::kMaxKey; k++) up.Record(Histogram::UpperBound(k));
  for (int k = Histogram::kMaxKey; k >= 0; k--) down.Record(Histogram::UpperBound(k));
  merged.Merge(down);
  merged.Merge(up);
  for (const Histogram* h : {&up, &down, &merged}) {
    EXPECT_LE(h->BucketsHeld(), size_t(Histogram::kMaxKey + 1));
    EXPECT_LE(sizeof(Histogram) + h->BucketsHeld() * sizeof(uint64_t), 3544u);
  }
  EXPECT_EQ(merged.Count(), 2u * (Histogram::kMaxKey + 1));
}

TEST(HistogramTest, MergedHistogramsEqualOneOverAllValues) {
  // Two hosts: one sees fast statements, the other slow ones, so the merge widens the span both ways.
  const std::vector<double> all = Make("heavy-tailed", 6000);
  Histogram whole, fast, slow;
  for (double x : all) {
    whole.Record(x);
    (x < 200 ? fast : slow).Record(x);
  }
  for (bool fastFirst : {true, false}) {
    SCOPED_TRACE(fastFirst ? "fast first" : "slow first");
    Histogram fleet;
    fleet.Merge(fastFirst ? fast : slow);
    fleet.Merge(fastFirst ? slow : fast);
    // An empty histogram reports a minimum of 0, which must not replace the fleet's own minimum of
    // at least 50.
    fleet.Merge(Histogram());
    EXPECT_EQ(fleet.Count(), whole.Count());
    // The order of additions changes how a floating-point sum rounds, so only the sum gets a
    // tolerance; counts and extremes must match exactly.
    EXPECT_NEAR(fleet.Sum(), whole.Sum(), whole.Sum() * 1e-12);
    EXPECT_EQ(fleet.Min(), whole.Min());
    EXPECT_EQ(fleet.Max(), whole.Max());
    EXPECT_EQ(fleet.Overflow(), whole.Overflow());
    std::vector<std::pair<int, uint64_t>> a, b;
    fleet.ForEachBucket([&](int k, uint64_t c) { a.emplace_back(k, c); });
    whole.ForEachBucket([&](int k, uint64_t c) { b.emplace_back(k, c); });
    EXPECT_EQ(a, b);
    for (double q : {0.5, 0.95, 0.99, 0.999}) EXPECT_EQ(fleet.Quantile(q), whole.Quantile(q)) << q;
  }
}

}  // namespace
}  // namespace qm::analytics
