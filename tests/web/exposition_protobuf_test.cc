/*
 * Renders a small statement store as a protobuf page, decodes it again with the protobuf library
 * and checks that the classic and native buckets describe the same samples. Parse splits the page
 * into families by name, NativeCounts turns the compact native form back into counts, and
 * NativeIndexOf works out independently where a duration belongs.
 */
#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "analytics/events.h"
#include "web/exposition.h"
#include "web/metrics.pb.h"

namespace qm::web {
namespace {

namespace pb = io::prometheus::client;
using analytics::StatementStore;
using analytics::testing::Ev;

// Each message on the page follows its own length as a varint. Reading stops when no further
// length can be read, and the page must then be used up.
std::map<std::string, pb::MetricFamily> Parse(const std::string& page) {
  std::map<std::string, pb::MetricFamily> out;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(page.data()), int(page.size()));
  uint32_t size = 0;
  while (in.ReadVarint32(&size)) {
    // Without the limit the first message would be parsed on into the ones after it.
    const auto limit = in.PushLimit(int(size));
    pb::MetricFamily f;
    EXPECT_TRUE(f.ParseFromCodedStream(&in));
    in.PopLimit(limit);
    out[f.name()] = f;
  }
  EXPECT_TRUE(in.ExpectAtEnd());
  return out;
}

// The counts of the native buckets by index, decoded from spans and deltas.
std::map<int, int64_t> NativeCounts(const pb::Histogram& h) {
  std::map<int, int64_t> counts;
  int index = 0;
  int64_t count = 0;
  int d = 0;
  for (int s = 0; s < h.positive_span_size(); s++) {
    // An offset counts from the end of the previous span, and deltas run on across spans. Spans
    // (offset 3, length 2) and (4, 1) with deltas 2, 1, -2 give counts 2 at index 3, 3 at 4 and 1
    // at 9.
    index += h.positive_span(s).offset();
    for (uint32_t k = 0; k < h.positive_span(s).length(); k++) {
      count += h.positive_delta(d++);
      counts[index++] = count;
    }
  }
  EXPECT_EQ(d, h.positive_delta_size());
  return counts;
}

// Schema 4 has 16 buckets per doubling, each including its upper bound: 0.001 s gives 16 *
// log2(0.001) = -159.45, so index -159. The small subtraction keeps rounding from pushing a value
// on a bound into the next bucket.
int NativeIndexOf(double seconds) { return int(std::ceil(std::log2(seconds) * 16 - 1e-9)); }

TEST(ExpositionProtobuf, HistogramsCarryClassicAndNativeBuckets) {
  analytics::StoreSettings settings;
  // Each stored event counts twice, so the five below appear as 10 samples.
  settings.scale = 2;
  StatementStore store(settings);
  const auto now = StatementStore::Clock::now();
  // 1 ms twice, 4 ms once (a gap of empty buckets between), 5 minutes once (beyond the last bucket) and 0.
  for (int64_t us : {1000, 1000, 4000, 300'000'000, 0}) {
    Ev e = Ev(0x2a).verb("select").error(us == 0 ? 1064 : 0);
    e.us(us);
    store.Add(*e, now);
  }
  const auto families = Parse(RenderProtobuf(store.Snapshot(), {}));

  ASSERT_TRUE(families.count("qm_mysql_statement_duration_seconds"));
  const pb::MetricFamily& d = families.at("qm_mysql_statement_duration_seconds");
  EXPECT_EQ(d.type(), pb::HISTOGRAM);
  ASSERT_EQ(d.metric_size(), 1);
  const pb::Metric& m = d.metric(0);
  ASSERT_EQ(m.label_size(), 3);
  EXPECT_EQ(m.label(0).name(), "digest");
  EXPECT_EQ(m.label(0).value(), "000000000000002a");
  const pb::Histogram& h = m.histogram();
  EXPECT_EQ(h.sample_count(), 10u);
  EXPECT_NEAR(h.sample_sum(), 2 * (0.006 + 300), 1e-9);
  ASSERT_EQ(h.bucket_size(), int(analytics::kClassicBounds.size()));
  EXPECT_EQ(h.bucket(3).upper_bound(), 0.001);
  EXPECT_EQ(h.bucket(3).cumulative_count(), 6u);  // 0 and the two 1 ms values
  EXPECT_EQ(h.bucket(5).cumulative_count(), 8u);  // and 4 ms
  // The 5 minutes are in none of these buckets and show only in sample_count.
  EXPECT_EQ(h.bucket(15).cumulative_count(), 8u);

  EXPECT_EQ(h.schema(), 4);
  // The threshold of 2^-20 s is just under 1 µs, so only the 0 sample falls in the zero bucket.
  EXPECT_EQ(h.zero_threshold(), std::ldexp(1.0, -20));
  EXPECT_EQ(h.zero_count(), 2u);
  const auto native = NativeCounts(h);
  EXPECT_EQ(native.at(NativeIndexOf(0.001)), 4);
  EXPECT_EQ(native.at(NativeIndexOf(0.004)), 2);
  // Subtracting the offset turns the store's own bucket key into the index used on the page.
  EXPECT_EQ(native.at(analytics::Histogram::kOverflowKey - analytics::kNativeKeyOffset), 2);
  int64_t total = int64_t(h.zero_count());
  for (const auto& [i, n] : native) total += n;
  // 2 zeros, 4 at 1 ms, 2 at 4 ms and 2 in overflow make 10: no sample is lost or counted twice.
  EXPECT_EQ(total, int64_t(h.sample_count()));

  ASSERT_TRUE(families.count("qm_mysql_statement_errors_total"));
  const pb::MetricFamily& errors = families.at("qm_mysql_statement_errors_total");
  EXPECT_EQ(errors.type(), pb::COUNTER);
  EXPECT_EQ(errors.metric(0).counter().value(), 2);
  EXPECT_EQ(families.at("qm_mysql_digest_info").type(), pb::GAUGE);
}

}  // namespace
}  // namespace qm::web
