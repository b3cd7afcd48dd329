// The metrics page: a scrape of a full store (500 exported families with realistic histograms, errors, and
// the per-user, schema and client figures) in each format, copy of the figures included; and the cost of
// counting one event into the store.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "analytics/statement_store.h"
#include "web/agent_figures.h"
#include "web/exposition.h"

namespace {

using qm::analytics::StatementStore;

std::shared_ptr<qm::mysql::QueryEvent> Event(uint64_t id, int action, std::mt19937_64& rng) {
  auto e = std::make_shared<qm::mysql::QueryEvent>();
  e->query = id;
  e->action = action == 0 ? "query" : action == 1 ? "execute" : "prepare";
  e->verb = id % 3 ? "select" : "update";
  e->digest = "select c from sbtest1 where id = ? and k between ? and ? order by c";
  e->user = "app" + std::to_string(id % 8);
  e->database = "sbtest";
  e->origin = "10.0.0." + std::to_string(id % 50) + ":40000";
  // Log-normal times around 300 µs, spread over two decades.
  std::lognormal_distribution<double> us(std::log(300.0), 1.0);
  e->duration = std::chrono::nanoseconds(int64_t(us(rng) * 1000));
  e->complete = e->duration + std::chrono::microseconds(20);
  if (id % 17 == 0) e->errors = 1213;
  e->rowsSent = 10;
  return e;
}

std::unique_ptr<StatementStore> FullStore(size_t families) {
  qm::analytics::StoreSettings settings;
  settings.maxDigests = families;
  auto store = std::make_unique<StatementStore>(settings);
  std::mt19937_64 rng(42);
  const auto now = StatementStore::Clock::now();
  for (int round = 0; round < 200; round++) {
    for (uint64_t id = 1; id <= families; id++) store->Add(*Event(id * 0x9e3779b97f4a7c15ULL, int(id % 3), rng), now);
  }
  return store;
}

void BM_Scrape(benchmark::State& state, qm::web::Format format) {
  const auto store = FullStore(size_t(state.range(0)));
  const qm::web::AgentFigures agent;
  size_t bytes = 0;
  for (auto _ : state) {
    const auto snapshot = store->Snapshot();
    const std::string page = format == qm::web::Format::Protobuf ? qm::web::RenderProtobuf(snapshot, agent)
                                                                 : qm::web::RenderText(snapshot, agent, format);
    bytes = page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.counters["page_bytes"] = double(bytes);
}
BENCHMARK_CAPTURE(BM_Scrape, text, qm::web::Format::Text)->Arg(24)->Arg(500)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scrape, openmetrics, qm::web::Format::OpenMetrics)
    ->Arg(24)
    ->Arg(500)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Scrape, protobuf, qm::web::Format::Protobuf)->Arg(24)->Arg(500)->Unit(benchmark::kMillisecond);

// The part of a scrape that holds the store's lock.
void BM_Snapshot(benchmark::State& state) {
  const auto store = FullStore(size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(store->Snapshot());
}
BENCHMARK(BM_Snapshot)->Arg(500)->Unit(benchmark::kMicrosecond);

// The agent's own figures a page carries (capture counters, blind spots, process_* from /proc): read anew
// for every page built.
void BM_AgentFigures(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qm::web::CollectAgentFigures());
}
BENCHMARK(BM_AgentFigures)->Unit(benchmark::kMicrosecond);

void BM_AddEvent(benchmark::State& state) {
  const auto store = FullStore(500);
  std::mt19937_64 rng(7);
  std::vector<std::shared_ptr<qm::mysql::QueryEvent>> events;
  for (uint64_t id = 1; id <= 500; id++) events.push_back(Event(id * 0x9e3779b97f4a7c15ULL, int(id % 3), rng));
  const auto now = StatementStore::Clock::now();
  size_t i = 0;
  for (auto _ : state) {
    store->Add(*events[i], now);
    i = (i + 1) % events.size();
  }
}
BENCHMARK(BM_AddEvent);

}  // namespace

BENCHMARK_MAIN();
