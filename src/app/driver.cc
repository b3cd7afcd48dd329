#include "app/driver.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "analytics/fanout.h"
#include "analytics/metrics.h"
#include "analytics/sampling.h"
#include "analytics/selfmetrics.h"
#include "analytics/statement_store.h"
#include "app/process.h"
#include "app/profiling.h"
#include "capture/bindings.h"
#include "delivery/aggregator.h"
#include "delivery/api_client.h"
#include "delivery/checkin.h"
#include "delivery/digests.h"
#include "delivery/uuid.h"
#include "link/agent_link.h"
#include "log/log.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "runtime/channel.h"
#include "runtime/pipeline.h"
#include "runtime/runner.h"
#include "runtime/telemetry.h"
#include "tcp/watchdog.h"
#include "web/agent_figures.h"
#include "web/endpoint.h"

namespace qm::app {

namespace {

using SteadyClock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;
constexpr std::chrono::seconds kSecond{1};
constexpr std::chrono::seconds kMinute{60};
constexpr std::chrono::seconds kNoDevicePause{60};
constexpr std::chrono::seconds kForcedExitDelay{10};
constexpr uint32_t kStaleSampleTime = 10;
constexpr int kInactiveMinutes = 61;
// Bound on the whole ordered shutdown; the stages that depend on a peer have a shorter limit of their own.
constexpr std::chrono::seconds kShutdownLimit{30};

// Set once an interrupt asked the agent to stop; the driver then starts no more capture.
std::atomic<bool> gStopRequested{false};
// Set once the driver has left the sniffing phase.
std::atomic<bool> gShutdownStarted{false};

void SleepUnlessStopped(std::chrono::nanoseconds d) {
  const auto until = SteadyClock::now() + d;
  while (!gStopRequested.load() && SteadyClock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// The queues between the agent's stages, by the names the stage table uses.
constexpr const char* kQueryEvents = "QueryEvents";
constexpr const char* kStats = "stats";
constexpr const char* kSampledDigests = "sampledDigests";
constexpr const char* kSamples = "samples";

// The agent: its stage table, the queues between the stages and the captures that feed them. Allocated once
// and never freed: detached tasks may still refer to it while the process ends.
class Driver {
 public:
  explicit Driver(const DriverInputs& in) : in_(in), c_(*in.config), a_(*in.options) {
    runOptions_.RateLimit = a_.robustRate;
    runOptions_.Timeout = a_.robustTimeout;
    runOptions_.PrintStack = true;
    runOptions_.RetryDelay = std::chrono::nanoseconds(0);
  }

  void Run() {
    // Caught from the start; the hang-ups that arrive before the query log is open wait for it.
    if (Error err = platform::CatchHangups()) log::Warnf("cannot catch hang-ups: {}", err.Message());
    takeLock();
    build();
    start();
    run();
    stop();
  }

 private:
  // ---- build: the queues and the stage table; nothing runs yet ----

  void build() {
    const auto digestQueueSize = static_cast<size_t>(std::max<Int>(a_.digestQueueSize, 1));
    stats_ = std::make_shared<Channel<telemetry::Sample>>(32);
    sampledDigests_ = std::make_shared<analytics::DigestQueue>(digestQueueSize);
    if (!a_.disableSampling) samples_ = std::make_shared<analytics::QuerySampleQueue>(64);
    selfMetrics_ =
        std::make_unique<selfmetrics::SelfMetrics>(*stats_, a_.hostId, a_.dryRun, in_.measureConnectionLatency);
    droppedSamples_ = [m = selfMetrics_.get()](analytics::SampleState st) { m->SampleOutcome(st); };
    if (in_.measureConnectionLatency) {
      synResponses_ = [m = selfMetrics_.get()](std::chrono::nanoseconds d) { m->SynResponse(d); };
    }
    addCaptureStages();
    addClockStage();
    addDeliveryStages();
  }

  // A capture file has no kernel buffer to protect: its events are never dropped, the file is read at the
  // pace of the fan-out. Live, the capture drops (and counts) what finds the fan-out's queue full rather than
  // stall, which would only move the loss into the kernel's buffer.
  bool blocksFanOut() const { return a_.blockFanout || !a_.dumpFile.empty(); }

  // The consumers of query events, in the order the fan-out hands them each block.
  std::vector<std::string_view> eventConsumers() const {
    std::vector<std::string_view> names{analytics::kConsumers[0], analytics::kConsumers[1]};
    if (!a_.webListenAddress.empty()) names.push_back(analytics::kConsumers[2]);
    return names;
  }

  // From the capture to the statement consumers. The consumers (the per-second metrics, the sampling and,
  // with a metrics endpoint, its statement store) all run on the fan-out's task: each block of events
  // wakes one thread, is digested once and read by each consumer in turn, and their timers share its wait.
  // Their outputs are the fan-out's.
  void addCaptureStages() {
    Stage capture("sniffer.Run");  // run by the driver itself (run below)
    capture.To(kQueryEvents, blocksFanOut() ? WhenFull::Block : WhenFull::Drop,
               fmt::format("events_dropped.{{{}}}", fmt::join(eventConsumers(), ",")));
    pipeline_.Add(std::move(capture));
    pipeline_.Add(Stage("fanOut")
                      .From(kQueryEvents)
                      // the metrics; the sampling; the endpoint's store is read by scrapes, not a queue
                      .To({{kStats},
                           {kSampledDigests, WhenFull::Drop, "digests_discarded"},
                           {kSamples, WhenFull::Drop, "samples_failedsend"}})
                      .Supervised(Supervision::Quiet)
                      .Runs([this] { runFanOut(); })
                      .StopsBy([this] { in_.queryEvents->Close(); }));
  }

  // The fan-out's work is checked in under the names of what it does: the metrics and the sampling.
  static constexpr std::array<const char*, 2> kFanOutCheckins = {"sampleMetrics", "sampleStats"};

  void runFanOut() {
    for (const char* name : kFanOutCheckins) checkin::Update(name, checkin::kStarted, "");
    auto exited = [] {
      for (const char* name : kFanOutCheckins) checkin::Update(name, checkin::kExited, "");
    };
    try {
      std::vector<std::unique_ptr<analytics::EventConsumer>> consumers;
      consumers.push_back(std::make_unique<analytics::MetricsConsumer>(stats_, metricsOptions()));
      auto sampler = analytics::Sampler::New({sampledDigests_, samples_, droppedSamples_}, a_.hostId,
                                             analytics::samplingSettings());
      if (!sampler.Ok()) throw std::runtime_error(sampler.Err().Message());
      consumers.push_back(std::move(*sampler));
      if (statementStore_) consumers.push_back(std::make_unique<analytics::StoreFeed>(statementStore_));
      analytics::FanOut(std::move(consumers)).Run(*in_.queryEvents);
    } catch (...) {
      exited();
      throw;
    }
    exited();
  }

  // What leaves the process: metric samples to the aggregator, query samples to the sibling agent, digests
  // and check-ins to the API. The metric samples come first, so that an unreachable API or sibling cannot
  // hold back what the aggregator should receive; those two are waited for a bounded time only.
  void addDeliveryStages() {
    pipeline_.Add(Stage(sendsToAggregator() ? "aggregator.SendToAggregator" : "stats drain")
                      .From(kStats)
                      .Supervised(sendsToAggregator() ? Supervision::Reported : Supervision::None)
                      .Runs([this] { sendMetricSamples(); })
                      .StopsBy([this] { stats_->Close(); }));
    if (usesApi()) {
      pipeline_.Add(Stage("connectToMetrics")
                        .From(kSamples)
                        .Supervised(Supervision::Quiet)
                        .Runs([this] { linkToMetrics(); })
                        .StopsBy([this] {
                          if (samples_) samples_->Close();
                          linkStopper_.Stop();
                        })
                        .Patience(kPeerShutdownLimit));
    } else if (samples_) {
      pipeline_.Add(Stage("samples drain")
                        .From(kSamples)
                        .Supervised(Supervision::None)
                        .Runs([this] { Drain(*samples_); })
                        .StopsBy([this] { samples_->Close(); }));
    }
    if (!usesApi()) {
      pipeline_.Add(Stage("digests drain")
                        .From(kSampledDigests)
                        .Supervised(Supervision::None)
                        .Runs([this] { Drain(*sampledDigests_); })
                        .StopsBy([this] { sampledDigests_->Close(); }));
      return;
    }
    // Registration takes the sampling task's new families from its queue once a second; the same task checks
    // in once a minute, both being calls to the API that may wait for it.
    pipeline_.Add(Stage("SendDigestsToAPI")
                      .From(kSampledDigests)
                      .Runs([this, obfuscation = analytics::samplingSettings().QueryObfuscation] {
                        queries::SendDigestsToAPI(
                            *a_.apiClient, obfuscation, *sampledDigests_, nullptr, {},
                            [host = a_.hostId] { checkin::SendIfDue(host, telemetry::Ts::Now()); });
                      })
                      .StopsBy([this] { sampledDigests_->Close(); })
                      .Patience(kPeerShutdownLimit));
  }

  // The agent's periodic chores share one task, woken once a second on the second: the agent's own figures
  // (the self-metrics: counters the capture, the decoders and the sampling task add to without waiting), the
  // query log's flush, the capture devices' state, and once a minute the network watchdog's checks. Stopped
  // once the captures and the statement consumers have ended, so that its last samples hold their final
  // counts.
  void addClockStage() {
    pipeline_.Add(
        std::move(Stage("clock").To(kStats).Supervised(Supervision::None).Runs([this] { runClock(); }).StopsBy([this] {
          stopClock_->Close();
        })));
  }

  // The self-metric sources the clock samples, by the names the check-in table has always listed them under.
  std::vector<std::string_view> selfMetricTasks() const {
    std::vector<std::string_view> names{"trackDroppedSamples", "sampleSnifferEvents", "sampleLoginFailureEvents",
                                        "sampleBlindSpots"};
    if (in_.measureConnectionLatency) names.push_back("sampleSynResponseEvents");
    return names;
  }

  void runClock() {
    for (std::string_view task : selfMetricTasks()) checkin::Update(task, checkin::kStarted, "");
    auto next = telemetry::NextBoundary(WallClock::now(), kSecond);
    while (!stopClock_->ReceiveUntil(next) && !stopClock_->Closed()) {
      if (WallClock::now() < next) continue;
      if (queryLog_) {
        if (Error err = queryLog_->Flush()) log::Warnf("query log: {}", err.Message());
      }
      checkDevices();
      selfMetrics_->Tick(next);
      checkWatchdog();
      next += kSecond;
      // A clock set forward, or a task held up, skips the ticks missed rather than firing them in a burst.
      if (const auto now = WallClock::now(); next < now) next = telemetry::NextBoundary(now, kSecond);
    }
    selfMetrics_->Finish();
    for (std::string_view task : selfMetricTasks()) checkin::Update(task, checkin::kExited, "");
    if (sampledCaptures_) checkin::Update("samplePacketStats", checkin::kExited, "");
  }

  analytics::MetricsTaskOptions metricsOptions() const {
    analytics::MetricsTaskOptions opts;
    opts.hostID = a_.hostId;
    opts.dryRun = a_.dryRun;
    opts.second = kSecond;
    opts.minute = kMinute;
    opts.checkin = [](std::string_view task, std::string_view status, std::string_view event) {
      checkin::Update(task, status, event);
    };
    return opts;
  }

  void sendMetricSamples() {
    if (!sendsToAggregator()) {
      Drain(*stats_);
    } else if (a_.aggrBinProto) {
      delivery::SendBatchesToAggregator(stats_, kStaleSampleTime, nullptr, a_.aggrUri, log::GetOutput(),
                                        a_.sampleBatchSize);
    } else {
      delivery::SendToAggregator(stats_, kStaleSampleTime, nullptr, a_.aggrUri, log::GetOutput());
    }
  }

  // The link to the sibling metrics agent, run on this stage's task: query samples out, server variables and
  // connection identities in, applied (the sql_mode, the connections' hints) as they are read.
  void linkToMetrics() {
    link::MetricsLinkOptions opts;
    opts.applyServerVars = [this](const MetricAgentData& d) { sqlMode_.Apply(d); };
    opts.link.status = [](std::string_view name, std::string_view status) { checkin::Update(name, status, ""); };
    opts.link.runner = [this](const std::function<void()>& body) { qm::Run(body, &runOptions_); };
    Channel<int> finished(1);
    link::ConnectToMetrics(samples_, finished, a_.runDir, a_.hostId, nullptr, linkStopper_, opts);
  }

  template <typename T>
  static void Drain(Channel<T>& queue) {
    while (queue.Receive()) {
    }
  }

  // Runs a stage's body on its task: a supervised one under the supervised runner, a reported one with
  // "Started" and "Exited" sent to the check-in table around every run of its body.
  void launch(const Stage& s) {
    platform::NameThisThread(s.name);
    if (s.supervision == Supervision::None) {
      s.body();
      return;
    }
    const bool reported = s.supervision == Supervision::Reported;
    qm::Run(
        [&] {
          if (reported) checkin::Update(s.name, checkin::kStarted, "");
          try {
            s.body();
          } catch (...) {
            if (reported) checkin::Update(s.name, checkin::kExited, "");
            throw;
          }
          if (reported) checkin::Update(s.name, checkin::kExited, "");
        },
        &runOptions_);
  }

  // ---- start: announce, the services beside the stages, then the stages ----

  void start() {
    log::Printf("{}", StartBanner(c_, a_));
    // Caught from here on; handled once the query log, which a hang-up reopens, is open.
    const bool interrupts = catchInterrupts();
    openQueryLog();
    startSignalHandler(interrupts);
    // A dry run sends nothing anywhere: no profiles either.
    if (!a_.profiling.empty() && !a_.dryRun) startProfiling();
    checkin::Setup(c_.Name, c_.Version, in_.godeps, a_.apiClient);
    reportStartToApi();
    if (!a_.dryRun) std::this_thread::sleep_until(telemetry::NextBoundary(WallClock::now(), kSecond));
    if (!a_.webListenAddress.empty()) startWebEndpoint();
    mysql::settings().LoginEvents = [m = selfMetrics_.get()](mysql::LoginEvent e) { m->LoginEvent(e); };
    pipeline_.Start([this](const Stage& s) { launch(s); });
  }

  void takeLock() {
    if (IsSupervisorChild()) return;
    if (Error err = LockProcess(a_.lockDir, fmt::format("{}_{}", c_.Name, a_.hostId))) {
      // Only a lock held elsewhere means another instance; a lock file that cannot be opened (a symbolic
      // link planted at its name, say) is reported as what it is.
      if (IsLockHeld(err)) {
        std::fputs("another instance appears to be running\n", stderr);
      } else {
        std::fputs(fmt::format("cannot take the process lock: {}\n", err.Message()).c_str(), stderr);
      }
      platform::Exit(1);
    }
  }

  // The API calls of the start (configuration report, first check-in, start-up event) run on a task of their
  // own: an unreachable API is an ordinary condition and must not hold up the capture.
  void reportStartToApi() {
    const bool report = a_.fetchConfig && !a_.dryRun && !a_.standalone;
    const bool checkIn = usesApi();
    if (!report && !checkIn) return;
    std::thread([this, report, checkIn, config = c_.CurrentConfig()] {
      if (report) {
        auto r = a_.apiClient->Agents.ReportConfig(a_.hostId, c_.Name, config);
        if (!r.Ok()) log::Warnf("can't report config to API: {}", r.Err.Message());
      }
      if (checkIn) {
        checkin::Send(a_.hostId);
        checkin::SendStartupEvent(*a_.apiClient, a_.hostId, c_.Name, c_.Version);
      }
    }).detach();
  }

  void openQueryLog() {
    if (a_.queryLog.empty()) return;
    auto opened = analytics::QueryLog::Open(a_.queryLog, a_.queryLogBufferSize > 0 ? a_.queryLogBufferSize : 4096);
    if (!opened.Ok()) {
      // The error names the path and why (a link or somebody else's file at the name is refused).
      log::Writef(log::kError, "couldn't open {} to log queries: {}; going on without the query log", a_.queryLog,
                  opened.Err().Message());
      return;
    }
    queryLog_ = *opened;
    analytics::samplingSettings().CsvWriter = queryLog_;  // flushed by the clock, once a second
  }

  static bool catchInterrupts() {
    if (Error err = platform::CatchInterrupts()) {
      log::Warnf("cannot catch interrupts: {}", err.Message());
      return false;
    }
    return true;
  }

  // One task for the signals, of both kinds.
  //
  // The interrupt (SIGINT, SIGTERM): the first one stops every sniffer, so the driver runs its ordered
  // shutdown, and arms a limit after which the process ends regardless; a second one ends the process at once.
  //
  // SIGHUP, sent by log rotation after it moved the files away: the log file and the query log are opened
  // again by their names. The agent goes on.
  void startSignalHandler(bool interrupts) {
    std::thread([this, interrupts] {
      platform::NameThisThread("signals");
      std::optional<SteadyClock::time_point> forcedExit;  // set by the first interrupt
      for (;;) {
        // After the first interrupt the task also wakes every 100 ms: a sniffer that registers after the first
        // break (still opening its device) is broken too, until the shutdown has begun.
        const auto timeout = forcedExit ? std::chrono::milliseconds(100) : std::chrono::milliseconds(-1);
        const platform::CaughtSignal sig = platform::WaitSignal(timeout);
        if (sig == platform::CaughtSignal::kHangup) {
          reopenLogs();
        } else if (sig != platform::CaughtSignal::kNone && interrupts) {
          const std::string name = platform::InterruptName(sig);
          if (forcedExit) {
            log::Printf("{} version {} exiting at once on a second {}", c_.Name, c_.Version, name);
            platform::Exit(0);
          }
          log::Printf("{} version {} exiting on {}", c_.Name, c_.Version, name);
          gStopRequested = true;
          forcedExit = SteadyClock::now() + kInterruptShutdownLimit;
        }
        if (!forcedExit) continue;
        if (!gShutdownStarted.load()) tcp::nukeAllSniffers();
        if (SteadyClock::now() >= *forcedExit) {
          log::Warnf("shutdown did not finish within {}s; exiting", kInterruptShutdownLimit.count());
          platform::Exit(0);
        }
      }
    }).detach();
  }

  void reopenLogs() {
    log::ReopenLogfile();
    if (queryLog_) {
      if (Error err = queryLog_->Reopen()) log::Warnf("query log {}: reopening: {}", a_.queryLog, err.Message());
    }
    log::Printf("reopened the log files on hangup");
  }

  // Watches a live capture device: a device taken down (or without a carrier) captures nothing, so the log
  // says when that starts and when it ends. A device that cannot be looked up (removed; "any") is left to
  // the capture itself, which ends when its device goes away.
  void watchDeviceState(const std::string& device) {
    if (!platform::GetInterfaceState(device).Ok()) return;
    std::lock_guard<std::mutex> g(devicesMu_);
    devices_.push_back({device, true});
  }

  // Called by the clock once a second.
  void checkDevices() {
    std::lock_guard<std::mutex> g(devicesMu_);
    for (WatchedDevice& d : devices_) {
      Result<platform::InterfaceState> st = platform::GetInterfaceState(d.name);
      if (!st.Ok()) continue;
      const bool up = st->up && st->running;
      if (up == d.wasUp) continue;
      if (up) {
        log::Warnf("capture device {} is up again", d.name);
      } else {
        log::Warnf("capture device {} is {}: nothing is captured on it until it is up again", d.name,
                   st->up ? "up but without a carrier" : "down");
      }
      d.wasUp = up;
    }
  }

  // The uploader runs for the life of the process; when it gives up, its reason goes to the log.
  void startProfiling() {
    std::thread([this] {
      if (Error err = UploadProfiles(*a_.apiClient, a_.hostId, c_.Name, a_.profiling)) {
        log::Warnf("profiling: {}", err.Message());
      }
    }).detach();
  }

  // The API (check-in, digests, the sibling agent's link) is used neither in a dry run nor standalone.
  bool usesApi() const { return !a_.dryRun && !a_.standalone; }
  bool sendsToAggregator() const { return !a_.dryRun && a_.useAggregator; }

  // The metrics endpoint and the store of cumulative statement figures it serves, fed by the fan-out (a
  // consumer on its task). An address that cannot be served ends the agent: the endpoint may be
  // its only output.
  void startWebEndpoint() {
    analytics::StoreSettings settings;
    settings.maxDigests = static_cast<size_t>(a_.webMaxDigests);
    settings.disableUserMetrics = a_.disableUserMetrics;
    settings.disableDbMetrics = a_.disableDbMetrics;
    settings.disableCallerMetrics = a_.disableCallerMetrics;
    settings.scale = analytics::metricsSettings().SubsamplingScalingFactor;
    statementStore_ = std::make_shared<analytics::StatementStore>(settings);
    web::EndpointOptions opts;
    opts.listenAddress = a_.webListenAddress;
    auto started = web::Endpoint::Start(opts, [store = statementStore_](web::Format f) {
      const analytics::StoreSnapshot snapshot = store->Snapshot();
      const web::AgentFigures agent = web::CollectAgentFigures();
      return f == web::Format::Protobuf ? web::RenderProtobuf(snapshot, agent) : web::RenderText(snapshot, agent, f);
    });
    if (!started.Ok()) log::Fatal(started.Err().Message());
    endpoint_ = std::move(*started);
    log::Printf("serving metrics at http://{}/metrics", a_.webListenAddress);
  }

  // ---- run: the captures, until they stop ----

  void run() {
    if (!blocksFanOut()) mysql::settings().DroppedEvents = &analytics::EventsDroppedAtHandOff();
    if (!a_.dumpFile.empty()) {
      runCaptureFile();
    } else {
      runDevices();
    }
  }

  // The decoders of one capture, counting its statements into a counter of its own.
  // A single capture (a file, or the one device kept) is the only sender to the query-event queue: its count
  // is the queue's own, and its decoders count nothing per statement. Several captures' decoders count.
  tcp::TcpConnectionHandlerFactory factoryFor(const std::shared_ptr<std::atomic<uint64_t>>& decoded,
                                              bool soleCapture) const {
    return in_.countingFactory && !soleCapture ? in_.countingFactory(decoded) : in_.factory;
  }

  std::shared_ptr<tcp::TcpConnectionSniffer> prepare(Result<std::shared_ptr<tcp::TcpConnectionSniffer>> made,
                                                     const std::string& name, bool isFile,
                                                     std::shared_ptr<std::atomic<uint64_t>> decoded) {
    if (!made.Ok()) log::Fatalf("error creating sniffer: {}", made.Err().Message());
    auto sniffer = *made;
    {
      std::lock_guard<std::mutex> g(capturesMu_);
      captures_.push_back({name, isFile, sniffer, std::move(decoded)});
    }
    sniffer->ReportIncompletePayload(false);
    sniffer->SetSyncMode(a_.captureModeValue);
    // "num-procs" bounds the agent's parallelism: the workers of the asynchronous modes. Where they run is
    // the scheduler's choice.
    sniffer->SetAsyncWorkers(static_cast<unsigned>(std::max<Int>(a_.numProcs, 1)));
    sniffer->ConnectionEvent = [m = selfMetrics_.get()](tcp::ConnectionState st) { m->ConnectionEvent(st); };
    // Sampled by the clock until the capture has stopped.
    selfMetrics_->AddCapture(name, sniffer);
    sampledCaptures_ = true;
    checkin::Update("samplePacketStats", checkin::kStarted, "");
    return sniffer;
  }

  uint8_t subsampling() const { return static_cast<uint8_t>(std::min<Uint>(a_.captureSubsampling, 255)); }

  void runCaptureFile() {
    log::Printf("creating {} sniffer agent for file: {}", c_.Name, a_.dumpFile);
    auto decoded = std::make_shared<std::atomic<uint64_t>>(0);
    auto sniffer =
        prepare(tcp::TcpConnectionSniffer::NewTcpDumpSniffer(a_.dumpFile, a_.binding, a_.ipv6Enabled, true,
                                                             subsampling(), synResponses_, factoryFor(decoded, true)),
                a_.dumpFile, true, decoded);
    if (gStopRequested) return;
    checkin::Update("sniffer.Run", checkin::kStarted, "");
    sniffer->Run(a_.maxConn);
    checkin::Update("sniffer.Run", checkin::kExited, "");
  }

  void runDevices() {
    std::vector<std::string> candidates;
    if (!a_.captureDevice.empty()) {
      candidates.push_back(a_.captureDevice);
    } else if (auto listed = capture::NetworkDevices(); listed.Ok()) {
      candidates = *listed;
    }
    log::Printf("Capture devices ({}) can be: {}", candidates.size(), ListText(candidates));
    std::vector<std::string> kept;
    for (const auto& d : candidates) {
      if (!capture::DenormalizeBindings(a_.binding, a_.ipv6Enabled, true, d).empty()) {
        kept.push_back(d);
      } else {
        (void)capture::DenormalizeBindings(a_.binding, a_.ipv6Enabled, false, d);
      }
    }
    if (kept.size() != candidates.size()) {
      if (kept.empty()) {
        log::Printf("No capture device matched binding={}", a_.binding);
        if (!a_.dryRun) SleepUnlessStopped(kNoDevicePause);
      } else {
        log::Printf("Capture devices ({}) will be: {}", kept.size(), ListText(kept));
      }
    }
    startWatchdog(candidates);

    for (size_t i = 0; i < kept.size() && !gStopRequested; i++) {
      const std::string& device = kept[i];
      log::Printf("creating {} sniffer agent for device {} of {}: {}", c_.Name, i + 1, kept.size(), device);
      auto decoded = std::make_shared<std::atomic<uint64_t>>(0);
      auto sniffer =
          prepare(tcp::TcpConnectionSniffer::NewTcpConnectionSniffer(
                      device, a_.binding, static_cast<int32_t>(a_.captureBuflen),
                      static_cast<int32_t>(a_.captureSnaplen), static_cast<int32_t>(a_.captureTimeout), a_.ipv6Enabled,
                      true, subsampling(), synResponses_, factoryFor(decoded, kept.size() == 1)),
                  device, false, decoded);
      watchDeviceState(device);
      if (i == 0) checkin::Update("sniffer.Run", checkin::kStarted, "");
      if (i + 1 < kept.size()) {
        std::thread([sniffer, device, maxConn = a_.maxConn] {
          sniffer->Run(maxConn);
          std::this_thread::sleep_for(kForcedExitDelay);
          log::Println("Forcing exit from", device, "sniffer");
          platform::Exit(0);
        }).detach();
      } else {
        sniffer->Run(a_.maxConn);
        checkin::Update("sniffer.Run", checkin::kExited, "");
      }
    }
  }

  // The network watchdog's checks run on the clock, once a minute from now.
  void startWatchdog(std::vector<std::string> candidates) {
    std::lock_guard<std::mutex> g(watchdogMu_);
    watchdogDevices_ = std::move(candidates);
    auto dog =
        std::make_shared<tcp::NetWatchdog>(watchdogDevices_, a_.rawBinding, a_.ipv6Enabled, [this] { inactivity(); });
    dog->Start();
    nextWatchdogCheck_ = SteadyClock::now() + tcp::WatchdogOptions{}.tick;
    watchdog_ = std::move(dog);
  }

  std::shared_ptr<tcp::NetWatchdog> watchdog() {
    std::lock_guard<std::mutex> g(watchdogMu_);
    return watchdog_;
  }

  // Called by the clock: the watchdog's checks when their minute has come. A watchdog that decided to stop the
  // agent has nothing left to check.
  void checkWatchdog() {
    std::shared_ptr<tcp::NetWatchdog> dog;
    {
      std::lock_guard<std::mutex> g(watchdogMu_);
      if (!watchdog_ || SteadyClock::now() < nextWatchdogCheck_) return;
      dog = watchdog_;
      const auto tick = tcp::WatchdogOptions{}.tick;
      nextWatchdogCheck_ += tick;
      // A stalled host (suspend, overload) skips the missed checks instead of running them back to back.
      if (const auto now = SteadyClock::now(); nextWatchdogCheck_ <= now) nextWatchdogCheck_ = now + tick;
    }
    (void)dog->Check();
  }

  // Called by the watchdog before it restarts an agent that has seen no traffic for a long time.
  void inactivity() {
    if (!usesApi()) return;
    api::Event ev;
    ev.Start = telemetry::Ts::Now().v;
    auto id = uuid::Rand();
    ev.UUID = id.Ok() ? *id : "";
    ev.Host = a_.hostId;
    ev.Type = "Sniffer Agent Dry";
    ev.Level = "info";
    ev.Message =
        fmt::format("{} has not sniffed traffic for the past {} minutes; restarting", c_.Name, kInactiveMinutes);
    if (!a_.apiClient->Events.Create(ev).Ok()) ev.UUID.clear();
    checkin::Update("Pcap", checkin::kError, ev.UUID);
    checkin::Send(a_.hostId);
  }

  // ---- stop: stage by stage, under one deadline ----

  // Every stage is asked to finish in table order, once those before it are done, so that every consumer
  // drains its input before the queue it feeds is closed. What has not finished by the deadline is named
  // and left running while the process ends.
  void stop() {
    gShutdownStarted = true;
    if (std::shared_ptr<tcp::NetWatchdog> dog = watchdog()) dog->Quit();
    const std::vector<std::string> unfinished = pipeline_.Stop(SteadyClock::now() + kShutdownLimit);
    if (!unfinished.empty()) {
      log::Warnf("shutdown: still running after {}s or their own limit, going on without them: {}",
                 kShutdownLimit.count(), fmt::join(unfinished, ", "));
    }
    if (queryLog_) {
      if (Error err = queryLog_->Flush()) log::Warnf("query log: {}", err.Message());
    }
    reportCaptures();
    log::Printf("{} version {} exiting main", c_.Name, c_.Version);
  }

  // One line per capture with what it saw, so that the log alone tells whether a run was complete. A
  // capture still running (another device's, at a forced shutdown) reports its statistics so far.
  void reportCaptures() {
    std::lock_guard<std::mutex> g(capturesMu_);
    for (const Capture& cap : captures_) {
      std::optional<capture::Stat> st = cap.sniffer->FinalPacketStats();
      if (!st) {
        if (Result<capture::Stat> now = cap.sniffer->GetPacketStats(); now.Ok()) st = *now;
      }
      // A sole capture's statements are those its queue accepted and those it dropped when the queue was full.
      const uint64_t statements = captures_.size() == 1
                                      ? in_.queryEvents->Accepted() + analytics::EventsDroppedAtHandOff().load()
                                      : cap.decoded->load();
      log::Printf("{}", CaptureReport(cap.name, cap.isFile, st.value_or(capture::Stat{}), statements));
    }
  }

  static std::string ListText(const std::vector<std::string>& items) {
    return fmt::format("[{}]", fmt::join(items, " "));
  }

  const DriverInputs in_;
  const config::Config& c_;
  const AgentOptions& a_;
  RunOptions runOptions_;
  Pipeline pipeline_;

  struct Capture {
    std::string name;  // device, or capture file
    bool isFile = false;
    std::shared_ptr<tcp::TcpConnectionSniffer> sniffer;
    std::shared_ptr<std::atomic<uint64_t>> decoded;  // statements its decoders produced
  };
  std::mutex capturesMu_;
  std::vector<Capture> captures_;

  std::shared_ptr<analytics::QueryLog> queryLog_;
  std::shared_ptr<analytics::StatementStore> statementStore_;
  std::unique_ptr<web::Endpoint> endpoint_;

  // The queues between the stages (the stage table names them).
  std::shared_ptr<Channel<telemetry::Sample>> stats_;
  std::shared_ptr<analytics::DigestQueue> sampledDigests_;
  std::shared_ptr<analytics::QuerySampleQueue> samples_;
  // The agent's own figures, and the counting calls handed to the sampling task and the captures.
  std::unique_ptr<selfmetrics::SelfMetrics> selfMetrics_;
  std::atomic<bool> sampledCaptures_{false};
  analytics::SampleStateSink droppedSamples_;
  tcp::TcpConnectionSniffer::SynSink synResponses_;
  mysql::SqlModeTracker sqlMode_;  // applied by the link's reader of server variables, one at a time
  link::LinkStopper linkStopper_;
  // Stop latches: closed, never sent to.
  std::shared_ptr<Channel<int>> stopClock_ = std::make_shared<Channel<int>>(1);

  std::mutex watchdogMu_;
  std::vector<std::string> watchdogDevices_;  // the unfiltered candidates, kept for the watchdog's checks
  std::shared_ptr<tcp::NetWatchdog> watchdog_;
  SteadyClock::time_point nextWatchdogCheck_{};

  struct WatchedDevice {
    std::string name;
    bool wasUp = true;
  };
  std::mutex devicesMu_;
  std::vector<WatchedDevice> devices_;  // live capture devices whose state the clock looks at
};

}  // namespace

std::string CaptureReport(const std::string& name, bool isFile, const capture::Stat& stats, uint64_t statements) {
  if (isFile)
    return fmt::format("capture of {}: {} packets read, {} statements decoded", name, stats.Captured, statements);
  return fmt::format(
      "capture on {}: {} packets received, {} dropped by the kernel, {} dropped by the interface, {} statements "
      "decoded",
      name, stats.Received, stats.Dropped, stats.IfDropped, statements);
}

std::string StartBanner(const config::Config& c, const AgentOptions& a) {
  const std::string subsampling =
      a.captureSubsampling == 0 ? "" : fmt::format("subsampling 2**{}, ", a.captureSubsampling);
  const std::string ipv6 =
      fmt::format("{}{}", a.supportIpv6.String() == "auto" ? "auto->" : "", a.ipv6Enabled ? "enabled" : "disabled");
  return fmt::format(
      "{} version {} ({}/{}) on host {} starting, binding to {} (IPv6 {}) maxConn={} maxDigestSlots={}, {}sending to "
      "{} and {}",
      c.Name, c.Version, a.captureMode, a.numProcs, a.hostId, a.rawBinding, ipv6, a.maxConn, a.maxQuerySlots,
      subsampling, a.aggrUri, config::MaskUrlPassword(a.apiUri));
}

void RunSnifferAgent(const DriverInputs& in) {
  // Never freed: detached tasks may still use it while the process ends.
  auto* driver = new Driver(in);
  driver->Run();
}

}  // namespace qm::app
