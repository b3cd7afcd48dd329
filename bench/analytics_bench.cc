// Throughput of the analytics that every query event passes through: the fan-out and the per-second family
// metrics. The goal is at least 2 million events per second on one core, so that analytics never limits the
// capture path. The one-core figure takes blocks from the fan-out's queue and hands them to the metrics and
// a second consumer on one thread; the threaded figure runs the fan-out's loop beside a producer (and so
// depends on a free core).
#include <benchmark/benchmark.h>

#include <thread>

#include "analytics/fanout.h"
#include "analytics/histogram.h"
#include "analytics/metrics.h"
#include "analytics/profile.h"

namespace qm::analytics {
namespace {

// A mix like a busy server's: 1000 families over 20 databases, 50 users, 100 client hosts and a few verbs;
// some events carry a tag, an error or warnings.
std::vector<mysql::QueryEventPtr> EventMix(size_t n) {
  static const char* verbs[] = {"select", "insert", "update", "delete", "commit", "set"};
  std::vector<mysql::QueryEventPtr> out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) {
    auto e = std::make_shared<mysql::QueryEvent>();
    e->query = 0x9e3779b97f4a7c15ull * (i % 1000 + 1);
    e->action = i % 10 == 0 ? "execute" : "query";
    e->database = "shop_" + std::to_string(i % 20);
    e->user = "app" + std::to_string(i % 50);
    e->origin = "10.0.0." + std::to_string(i % 100) + ":" + std::to_string(40000 + i % 20000);
    e->verb = verbs[i % 6];
    if (i % 16 == 0) e->tags.push_back({"route", "checkout"});
    if (i % 97 == 0) e->errors = 1062;
    if (i % 31 == 0) e->warnings = 1;
    e->affectedRows = i % 3;
    e->rowsSent = i % 7;
    e->duration = std::chrono::microseconds(50 + i % 500);
    out.push_back(std::move(e));
  }
  return out;
}

// The per-second metrics without a clock: a report per two million events, a second at the goal rate.
class BenchMetrics final : public EventConsumer {
 public:
  std::string_view Name() const override { return kConsumers[0]; }
  void Take(std::span<const mysql::QueryEventPtr> events, Clock::time_point /*now*/) override {
    for (const auto& ev : events) metrics_.Add(*ev);
    processed_ += events.size();
    if (processed_ / 2000000 != second_) {
      second_ = processed_ / 2000000;
      benchmark::DoNotOptimize(metrics_.Report(telemetry::Ts{uint32_t(second_)}, 1, false));
    }
  }

 private:
  MetricsSettings settings_;
  QueryMetrics metrics_{settings_};
  uint64_t processed_ = 0, second_ = 0;
};

// A consumer that only looks at the events.
class NullConsumer final : public EventConsumer {
 public:
  std::string_view Name() const override { return kConsumers[1]; }
  void Take(std::span<const mysql::QueryEventPtr> events, Clock::time_point /*now*/) override {
    benchmark::DoNotOptimize(events.data());
  }
};

FanOut BenchFanOut() {
  std::vector<std::unique_ptr<EventConsumer>> consumers;
  consumers.push_back(std::make_unique<BenchMetrics>());
  consumers.push_back(std::make_unique<NullConsumer>());
  return FanOut(std::move(consumers));
}

void BM_FanOutAndMetricsOneCore(benchmark::State& state) {
  const auto events = EventMix(4096);
  auto input = std::make_shared<mysql::QueryEventQueue>(1024);
  FanOut fan = BenchFanOut();
  std::vector<mysql::QueryEventPtr> block;
  block.reserve(kEventBlock);
  size_t next = 0;
  uint64_t processed = 0;
  for (auto _ : state) {
    for (int i = 0; i < 512; i++) (void)input->TrySend(events[next++ % events.size()]);
    while (input->Size() > 0) {
      (void)input->ReceiveMany(block, kEventBlock);
      fan.Take(block, EventConsumer::Clock::now());
      block.clear();
    }
    processed += 512;
  }
  state.SetItemsProcessed(static_cast<int64_t>(processed));
}
BENCHMARK(BM_FanOutAndMetricsOneCore);

void BM_MetricsAdd(benchmark::State& state) {
  const auto events = EventMix(static_cast<size_t>(state.range(0)));
  MetricsSettings settings;
  QueryMetrics metrics(settings);
  size_t next = 0;
  for (auto _ : state) metrics.Add(*events[next++ % events.size()]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MetricsAdd)->Arg(256)->Arg(4096);

void BM_MetricsReport(benchmark::State& state) {
  const auto events = EventMix(4096);
  MetricsSettings settings;
  QueryMetrics metrics(settings);
  for (auto _ : state) {
    state.PauseTiming();
    for (const auto& e : events) metrics.Add(*e);
    state.ResumeTiming();
    benchmark::DoNotOptimize(metrics.Report(telemetry::Ts{1}, 1, false));
  }
}
BENCHMARK(BM_MetricsReport)->Unit(benchmark::kMicrosecond);

// The real loop: a producer, and the fan-out task with its two consumers on its own thread.
void BM_FanOutAndMetricsThreads(benchmark::State& state) {
  const auto events = EventMix(4096);
  const size_t perRun = 200000;
  for (auto _ : state) {
    auto input = std::make_shared<mysql::QueryEventQueue>(1024);
    FanOut fan = BenchFanOut();
    std::thread task([&] { fan.Run(*input); });
    for (size_t i = 0; i < perRun; i++) (void)input->Send(events[i % events.size()]);
    input->Close();
    task.join();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * perRun));
}
BENCHMARK(BM_FanOutAndMetricsThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

// One response time into a histogram: times spread over four decades, as a busy family's are.
void BM_HistogramRecord(benchmark::State& state) {
  Histogram h;
  double us = 30;
  for (auto _ : state) {
    h.Record(us);
    us = us > 300000 ? 30 : us * 1.37;
  }
  benchmark::DoNotOptimize(h.Count());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HistogramRecord);

// p50, p95, p99 and p99.9 of a histogram of a million times.
void BM_HistogramQuantiles(benchmark::State& state) {
  Histogram h;
  for (uint64_t i = 0; i < 1000000; i++) h.Record(double(20 + (i * 7919) % 200000));
  for (auto _ : state) {
    for (double q : {0.5, 0.95, 0.99, 0.999}) benchmark::DoNotOptimize(h.Quantile(q));
  }
}
BENCHMARK(BM_HistogramQuantiles);

// One event into the profile of qm-decode profile (family, breakdowns, histograms), over the same mix.
void BM_ProfileAdd(benchmark::State& state) {
  std::vector<mysql::QueryEventPtr> events = EventMix(4096);
  for (auto& e : events) e->complete = e->duration * 2;
  Profile p;
  size_t i = 0;
  for (auto _ : state) {
    p.Add(*events[i]);
    i = (i + 1) % events.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProfileAdd);

}  // namespace
}  // namespace qm::analytics

BENCHMARK_MAIN();
