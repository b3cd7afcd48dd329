// qm-decode metrics FILE --binding ADDR:PORT[,...] --aggr-uri HOST:PORT: the whole metrics path over a capture
// file: capture, connection tracking, the MySQL decoder, the fan-out, the per-second family metrics and the
// aggregator sender. Seconds follow the capture's clock (each event's response time) rather than the wall
// clock, so a recorded capture gives the same samples on every run and none of them is too old to send.
// With --query-log FILE the sampling task also registers families and writes the CSV query log.
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "analytics/fanout.h"
#include "analytics/metrics.h"
#include "analytics/sampling.h"
#include "delivery/aggregator.h"
#include "log/log.h"
#include "mysql/conn_state.h"
#include "qm-decode/modes.h"

namespace qm::decode {

namespace {

uint64_t NumberArg(const ParsedArgs& p, const std::string& name, uint64_t fallback) {
  auto it = p.values.find(name);
  if (it == p.values.end()) return fallback;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(it->second.c_str(), &end, 10);
  if (it->second.empty() || *end != '\0') throw UsageError{name + " takes a number"};
  return v;
}

}  // namespace

int MetricsMode(const std::vector<std::string>& args) {
  const ParsedArgs parsed = ParseArgs(
      args, {"--binding", "--capture-mode", "--aggr-uri", "--host-id", "--batch-size", "--query-log", "--subsampling"},
      {"--aggr-bin-proto"});
  const CaptureArgs cap = CaptureArgsFrom(parsed, "metrics");
  auto uri = parsed.values.find("--aggr-uri");
  if (uri == parsed.values.end()) throw UsageError{"metrics needs --aggr-uri HOST:PORT"};
  const uint64_t hostID = NumberArg(parsed, "--host-id", 0);
  const int64_t batchSize = static_cast<int64_t>(NumberArg(parsed, "--batch-size", 50));
  const bool binary = parsed.flags.contains("--aggr-bin-proto");

  log::SetLevel(std::getenv("QM_DEBUG") ? log::kDebug : log::kWarn);
  mysql::settings().CaptureQueryFulltext = true;
  mysql::settings().DeferDigests = true;  // the fan-out digests them
  analytics::MetricsSettings metricsSettings;
  metricsSettings.SubsamplingScalingFactor =
      analytics::ScalingFactorFor(static_cast<unsigned>(NumberArg(parsed, "--subsampling", 0)), true);

  auto events = std::make_shared<mysql::QueryEventQueue>(1024);
  ReportGaps();
  auto made = tcp::TcpConnectionSniffer::NewTcpDumpSniffer(cap.file, cap.binding, true, true, 0, nullptr,
                                                           mysql::MySQLHandlerFactory(events));
  if (!made.Ok()) throw UsageError{made.Err().Message()};
  auto sniffer = *made;
  sniffer->SetSyncMode(cap.mode);

  // The sender's clock is the capture's: the second of the last report.
  std::atomic<uint32_t> replayNow{0};
  auto stats = std::make_shared<Channel<telemetry::Sample>>(32);
  auto quit = std::make_shared<Channel<int>>(1);
  const delivery::Clock clock = [&] { return telemetry::Ts{replayNow.load()}; };
  std::thread sender([&] {
    if (binary) {
      delivery::SendBatchesToAggregator(stats, 10, quit, uri->second, log::GetOutput(), batchSize, clock);
    } else {
      delivery::SendToAggregator(stats, 10, quit, uri->second, log::GetOutput(), clock);
    }
  });

  analytics::FanOutTask fan = analytics::FanOut(events, 2, 1024, true);

  // Sampling: registration and the query log when asked for; its outcomes are only drained.
  std::thread sampling;
  uint64_t stateCounts[8] = {};  // told on the sampling task, read after it has ended
  auto states = [&stateCounts](analytics::SampleState st) { stateCounts[st & 7]++; };
  if (auto q = parsed.values.find("--query-log"); q != parsed.values.end()) {
    auto qlog = analytics::QueryLog::Open(q->second, 0);
    if (!qlog.Ok()) throw UsageError{qlog.Err().Message()};
    analytics::SamplingSettings s;
    s.QueryLogFileName = q->second;
    s.CsvWriter = *qlog;
    auto digests = std::make_shared<analytics::DigestQueue>(1 << 16);
    sampling = std::thread([&, s, digests] {
      if (Error e = analytics::SampleStats(fan.outputs[1], {digests, nullptr, states}, hostID, false, s)) {
        std::fprintf(stderr, "qm-decode: %s\n", e.Message().c_str());
      }
    });
  } else {
    sampling = std::thread([&] {
      std::vector<mysql::QueryEventPtr> block;
      while (fan.outputs[1]->ReceiveMany(block, analytics::kEventBlock) > 0) block.clear();
    });
  }

  uint64_t eventCount = 0, samples = 0;
  std::thread metrics([&] {
    analytics::QueryMetrics m(metricsSettings);
    uint32_t current = 0, lastPrune = 0;
    auto report = [&] {
      replayNow = current + 1;
      if (auto s = m.Report(telemetry::Ts{current + 1}, hostID, false)) {
        samples++;
        (void)stats->Send(std::move(*s));
      }
      if (current + 1 - lastPrune >= 60) {
        m.Prune();
        lastPrune = current + 1;
      }
    };
    std::vector<mysql::QueryEventPtr> block;
    block.reserve(analytics::kEventBlock);
    while (fan.outputs[0]->ReceiveMany(block, analytics::kEventBlock) > 0) {
      for (const mysql::QueryEventPtr& ev : block) {
        const mysql::QueryEvent& e = *ev;
        const auto second = static_cast<uint32_t>((e.Timestamp() + e.Duration()).count() / 1000000000);
        if (current == 0) current = lastPrune = second;
        if (second > current) {  // a late event is counted in the current second
          report();
          current = second;
        }
        m.Add(e);
        eventCount++;
      }
      block.clear();
    }
    if (current != 0) report();
    stats->Close();
  });

  sniffer->Run(65536);
  events->Close();
  fan.task.join();
  metrics.join();
  sampling.join();
  (void)quit->Receive();
  sender.join();
  std::printf("events %llu samples %llu digests %llu\n", static_cast<unsigned long long>(eventCount),
              static_cast<unsigned long long>(samples),
              static_cast<unsigned long long>(stateCounts[analytics::kDigestSent]));
  std::fflush(stdout);
  PrintBlindSpots();
  return 0;
}

}  // namespace qm::decode
