// qm-decode metrics FILE --binding ADDR:PORT[,...] --aggr-uri HOST:PORT: the whole metrics path over a capture
// file: capture, connection tracking, the MySQL decoder, the fan-out, the per-second family metrics and the
// aggregator sender. Seconds follow the capture's clock (each event's response time) rather than the wall
// clock, so a recorded capture gives the same samples on every run and none of them is too old to send.
// With --query-log FILE the sampling task also registers families and writes the CSV query log.
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <thread>
#include <vector>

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

// The per-second metrics on the capture's clock: a second ends with the first event of a later one, and
// the last with the input.
class ReplayMetrics final : public analytics::EventConsumer {
 public:
  ReplayMetrics(const analytics::MetricsSettings& settings, uint64_t hostID,
                std::shared_ptr<Channel<telemetry::Sample>> out, std::atomic<uint32_t>& replayNow)
      : metrics_(settings), hostID_(hostID), out_(std::move(out)), replayNow_(replayNow) {}

  std::string_view Name() const override { return analytics::kConsumers[0]; }
  void Take(std::span<const mysql::QueryEventPtr> events, Clock::time_point /*now*/) override {
    for (const mysql::QueryEventPtr& ev : events) {
      const mysql::QueryEvent& e = *ev;
      const auto second = static_cast<uint32_t>((e.Timestamp() + e.Duration()).count() / 1000000000);
      if (current_ == 0) current_ = lastPrune_ = second;
      if (second > current_) {  // a late event is counted in the current second
        report();
        current_ = second;
      }
      metrics_.Add(e);
      events_++;
    }
  }
  void Finish(Clock::time_point /*now*/) override {
    if (current_ != 0) report();
  }

  uint64_t Events() const { return events_; }
  uint64_t Samples() const { return samples_; }

 private:
  void report() {
    replayNow_ = current_ + 1;
    if (auto s = metrics_.Report(telemetry::Ts{current_ + 1}, hostID_, false)) {
      samples_++;
      (void)out_->Send(std::move(*s));
    }
    if (current_ + 1 - lastPrune_ >= 60) {
      metrics_.Prune();
      lastPrune_ = current_ + 1;
    }
  }

  analytics::QueryMetrics metrics_;
  const uint64_t hostID_;
  std::shared_ptr<Channel<telemetry::Sample>> out_;
  std::atomic<uint32_t>& replayNow_;
  uint32_t current_ = 0, lastPrune_ = 0;
  uint64_t events_ = 0, samples_ = 0;
};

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

  // The consumers run on the fan-out's thread, as in the agent: the metrics on the capture's clock, and the
  // sampling (registration and the query log) when asked for, whose outcomes are only counted.
  std::vector<std::unique_ptr<analytics::EventConsumer>> consumers;
  auto replay = std::make_unique<ReplayMetrics>(metricsSettings, hostID, stats, replayNow);
  ReplayMetrics& metrics = *replay;
  consumers.push_back(std::move(replay));
  uint64_t stateCounts[8] = {};  // counted on the fan-out's thread, read after it has ended
  auto states = [&stateCounts](analytics::SampleState st) { stateCounts[st & 7]++; };
  if (auto q = parsed.values.find("--query-log"); q != parsed.values.end()) {
    auto qlog = analytics::QueryLog::Open(q->second, 0);
    if (!qlog.Ok()) throw UsageError{qlog.Err().Message()};
    analytics::SamplingSettings s;
    s.QueryLogFileName = q->second;
    s.CsvWriter = *qlog;
    auto digests = std::make_shared<analytics::DigestQueue>(1 << 16);
    auto sampler = analytics::Sampler::New({digests, nullptr, states}, hostID, s);
    if (!sampler.Ok()) throw UsageError{sampler.Err().Message()};
    consumers.push_back(std::move(*sampler));
  }
  analytics::FanOut fanOut(std::move(consumers));
  std::thread fan([&] {
    fanOut.Run(*events);
    stats->Close();
  });

  sniffer->Run(65536);
  events->Close();
  fan.join();
  (void)quit->Receive();
  sender.join();
  const uint64_t eventCount = metrics.Events(), samples = metrics.Samples();
  std::printf("events %llu samples %llu digests %llu\n", static_cast<unsigned long long>(eventCount),
              static_cast<unsigned long long>(samples),
              static_cast<unsigned long long>(stateCounts[analytics::kDigestSent]));
  std::fflush(stdout);
  PrintBlindSpots();
  return 0;
}

}  // namespace qm::decode
