// The page in the delimited protobuf format: one length-prefixed MetricFamily message per family. Histograms
// carry the classic buckets and the native ones (schema 4) taken from the shared histogram.
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "web/exposition.h"
#include "web/metrics.pb.h"
#include "web/model.h"

namespace qm::web {

namespace {

namespace pb = io::prometheus::client;
using analytics::Histogram;

void NativeBuckets(const analytics::StatementTotals& t, double scale, pb::Histogram& h) {
  h.set_schema(Histogram::kSchema);
  h.set_zero_threshold(analytics::kNativeZeroThreshold);
  h.set_zero_count(uint64_t(double(t.native.Underflow()) * scale));
  int next = 0;  // the index after the last bucket written
  int64_t previous = 0;
  pb::BucketSpan* span = nullptr;
  auto add = [&](int index, uint64_t count) {
    if (!span || index != next) {
      span = h.add_positive_span();
      // The first span's offset is its index; later ones count the gap since the previous span.
      span->set_offset(span == &h.positive_span(0) ? index : index - next);
      span->set_length(0);
    }
    span->set_length(span->length() + 1);
    const auto scaled = int64_t(double(count) * scale);
    h.add_positive_delta(scaled - previous);
    previous = scaled;
    next = index + 1;
  };
  t.native.ForEachBucket([&](int key, uint64_t count) { add(key - analytics::kNativeKeyOffset, count); });
  // Beyond the last bucket (over two minutes) values are counted in the bucket just above it.
  if (t.native.Overflow() > 0) add(Histogram::kOverflowKey - analytics::kNativeKeyOffset, t.native.Overflow());
}

void Fill(pb::MetricFamily& out, const Family& f, double scale) {
  const bool counter = f.type == Type::Counter;
  out.set_name(f.name + (counter ? "_total" : f.type == Type::Info ? "_info" : ""));
  out.set_help(f.help);
  out.set_type(counter ? pb::COUNTER : f.type == Type::Histogram ? pb::HISTOGRAM : pb::GAUGE);
  for (const Series& s : f.series) {
    pb::Metric* m = out.add_metric();
    for (const auto& [name, value] : s.labels) {
      pb::LabelPair* l = m->add_label();
      l->set_name(name);
      l->set_value(value);
    }
    if (f.type == Type::Histogram) {
      const analytics::StatementTotals& t = *s.histogram;
      pb::Histogram* h = m->mutable_histogram();
      uint64_t cumulative = 0;
      for (size_t i = 0; i < analytics::kClassicBounds.size(); i++) {
        cumulative += t.classic[i];
        pb::Bucket* b = h->add_bucket();
        b->set_cumulative_count(uint64_t(double(cumulative) * scale));
        b->set_upper_bound(analytics::kClassicBounds[i]);
      }
      cumulative += t.classic.back();
      h->set_sample_count(uint64_t(double(cumulative) * scale));
      h->set_sample_sum(t.seconds * scale);
      NativeBuckets(t, scale, *h);
    } else if (counter) {
      m->mutable_counter()->set_value(s.value);
    } else {
      m->mutable_gauge()->set_value(s.value);
    }
  }
}

}  // namespace

std::string RenderProtobuf(const analytics::StoreSnapshot& store, const AgentFigures& agent) {
  const Page page = BuildPage(store, agent);
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    pb::MetricFamily family;
    for (const Family& f : page.families) {
      if (f.series.empty()) continue;  // a family without metrics is not written in this format
      family.Clear();
      Fill(family, f, page.scale);
      coded.WriteVarint32(uint32_t(family.ByteSizeLong()));
      family.SerializeWithCachedSizes(&coded);
    }
  }
  return out;
}

}  // namespace qm::web
