#include "app/driver.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "analytics/fanout.h"
#include "analytics/metrics.h"
#include "analytics/sampling.h"
#include "analytics/selfmetrics.h"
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
// How often the state of a live capture device is looked at.
constexpr std::chrono::seconds kDeviceStatePoll{1};
// Bound on waiting for a local task (no peer involved) during shutdown; it only guards against a defect.
constexpr std::chrono::seconds kLocalShutdownLimit{30};

// Set once an interrupt asked the agent to stop; the driver then starts no more capture.
std::atomic<bool> gStopRequested{false};
// Set once the driver has left the sniffing phase.
std::atomic<bool> gShutdownStarted{false};

void SleepUnlessStopped(std::chrono::nanoseconds d) {
  const auto until = SteadyClock::now() + d;
  while (!gStopRequested.load() && SteadyClock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// The interrupt (SIGINT, SIGTERM): the first one stops every sniffer, so the driver runs its ordered shutdown,
// and arms a limit after which the process ends regardless; a second one ends the process at once.
void StartInterruptHandler(std::string name, std::string version) {
  if (Error err = platform::CatchInterrupts()) {
    log::Warnf("cannot catch interrupts: {}", err.Message());
    return;
  }
  std::thread([name = std::move(name), version = std::move(version)] {
    const std::string signal = platform::WaitInterrupt();
    log::Printf("{} version {} exiting on {}", name, version, signal);
    gStopRequested = true;
    std::thread([] {
      std::this_thread::sleep_for(kInterruptShutdownLimit);
      log::Warnf("shutdown did not finish within {}s; exiting", kInterruptShutdownLimit.count());
      platform::Exit(0);
    }).detach();
    // A sniffer that registers after the first break (still opening its device) is broken too.
    std::thread([] {
      while (!gShutdownStarted.load()) {
        tcp::nukeAllSniffers();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }).detach();
    const std::string second = platform::WaitInterrupt();
    log::Printf("{} version {} exiting at once on a second {}", name, version, second);
    platform::Exit(0);
  }).detach();
}

// Waits for a task's completion signal (a value, or the queue closed) for at most limit; false, with a
// warning, when it did not come.
bool AwaitCompletion(Channel<int>& signal, std::string_view what, std::chrono::seconds limit) {
  const auto deadline = SteadyClock::now() + limit;
  while (true) {
    if (signal.ReceiveUntil(deadline) || signal.Closed()) return true;
    if (SteadyClock::now() >= deadline) {
      log::Warnf("shutdown: {} did not finish within {}s; going on", what, limit.count());
      return false;
    }
  }
}

// The agent's tasks and the queues between them. Allocated once and never freed: detached tasks may still
// refer to it while the process ends.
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
    log::Printf("{}", StartBanner(c_, a_));
    StartInterruptHandler(c_.Name, c_.Version);
    openQueryLog();
    startHangupHandler();
    // A dry run sends nothing anywhere: no profiles either.
    if (!a_.profiling.empty() && !a_.dryRun) startProfiling();
    checkin::Setup(c_.Name, c_.Version, in_.godeps, a_.apiClient);
    reportStartToApi();
    if (!a_.dryRun) std::this_thread::sleep_until(telemetry::NextBoundary(WallClock::now(), kSecond));
    startTasks();
    if (!a_.dumpFile.empty()) {
      runCaptureFile();
    } else {
      runDevices();
    }
    shutdown();
  }

 private:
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
    analytics::samplingSettings().CsvWriter = queryLog_;
    std::thread([log = queryLog_] {
      while (true) {
        std::this_thread::sleep_for(kSecond);
        if (Error err = log->Flush()) log::Warnf("query log: {}", err.Message());
      }
    }).detach();
  }

  // SIGHUP, sent by log rotation after it moved the files away: the log file and the query log are opened
  // again by their names. The agent goes on.
  void startHangupHandler() {
    std::thread([this] {
      for (;;) {
        platform::WaitHangup();
        log::ReopenLogfile();
        if (queryLog_) {
          if (Error err = queryLog_->Reopen()) log::Warnf("query log {}: reopening: {}", a_.queryLog, err.Message());
        }
        log::Printf("reopened the log files on hangup");
      }
    }).detach();
  }

  // Watches a live capture device: a device taken down (or without a carrier) captures nothing, so the log
  // says when that starts and when it ends. A device that cannot be looked up (removed; "any") is left to
  // the capture itself, which ends when its device goes away.
  void watchDeviceState(const std::string& device) {
    if (!platform::GetInterfaceState(device).Ok()) return;
    std::thread([device] {
      bool wasUp = true;
      while (!gShutdownStarted.load()) {
        if (Result<platform::InterfaceState> st = platform::GetInterfaceState(device); st.Ok()) {
          const bool up = st->up && st->running;
          if (up != wasUp) {
            if (up) {
              log::Warnf("capture device {} is up again", device);
            } else {
              log::Warnf("capture device {} is {}: nothing is captured on it until it is up again", device,
                         st->up ? "up but without a carrier" : "down");
            }
            wasUp = up;
          }
        }
        std::this_thread::sleep_for(kDeviceStatePoll);
      }
    }).detach();
  }

  // The uploader runs for the life of the process; when it gives up, its reason goes to the log.
  void startProfiling() {
    std::thread([this] {
      if (Error err = UploadProfiles(*a_.apiClient, a_.hostId, c_.Name, a_.profiling)) {
        log::Warnf("profiling: {}", err.Message());
      }
    }).detach();
  }

  // Runs body under the supervised runner on a task of its own; a named task reports "Started" and "Exited"
  // to the check-in table around every run of its body.
  void supervise(std::string name, std::function<void()> body) {
    std::thread([this, name = std::move(name), body = std::move(body)] {
      qm::Run(
          [&] {
            if (!name.empty()) checkin::Update(name, checkin::kStarted, "");
            try {
              body();
            } catch (...) {
              if (!name.empty()) checkin::Update(name, checkin::kExited, "");
              throw;
            }
            if (!name.empty()) checkin::Update(name, checkin::kExited, "");
          },
          &runOptions_);
    }).detach();
  }

  void startTasks() {
    const uint64_t host = a_.hostId;
    const bool dry = a_.dryRun;
    const auto digestQueueSize = static_cast<size_t>(std::max<Int>(a_.digestQueueSize, 1));

    stats_ = std::make_shared<Channel<telemetry::Sample>>(32);
    sampledDigests_ = std::make_shared<analytics::DigestQueue>(digestQueueSize);
    apiQuery_ = std::make_shared<queries::DigestQueue>(digestQueueSize);
    if (!a_.disableSampling) {
      samples_ = std::make_shared<analytics::QuerySampleQueue>(64);
      if (!usesApi()) {
        quitSendSamples_ = std::make_shared<Channel<int>>(0);
        std::thread([this] {
          while (samples_->Receive()) {
          }
          (void)quitSendSamples_->Send(0);
        }).detach();
      }
    }
    if (usesApi()) startMetricsLink();

    if (usesApi()) {
      checkinTicker_ = std::make_shared<checkin::Ticker>(1);
      std::thread([t = checkinTicker_] {
        auto next = telemetry::NextBoundary(WallClock::now(), kSecond);
        while (!t->Closed()) {
          std::this_thread::sleep_until(next);
          (void)t->TrySend(next);
          next += kSecond;
        }
      }).detach();
      supervise("", [this, host] { checkin::SendLoop(host, *checkinTicker_); });
      // The sampling task's digest records are handed to the registration queue in order.
      std::thread([this] {
        while (auto q = sampledDigests_->Receive()) {
          if (*q) (void)apiQuery_->Send(**q);
        }
        apiQuery_->Close();
      }).detach();
      const int obfuscation = analytics::samplingSettings().QueryObfuscation;
      supervise("SendDigestsToAPI", [this, obfuscation] {
        queries::SendDigestsToAPI(*a_.apiClient, obfuscation, *apiQuery_, quitSendQuery_.get());
      });
    } else {
      std::thread([this] {
        while (sampledDigests_->Receive()) {
        }
      }).detach();
    }

    // A capture file has no kernel buffer to protect: its events are never dropped, the file is read at the
    // pace of the slowest consumer. Live, a full consumer loses events (counted) rather than stall capture.
    const bool blockFanOut = a_.blockFanout || !a_.dumpFile.empty();
    auto fan = analytics::FanOut(in_.queryEvents, a_.webListenAddress.empty() ? 2 : 3, 1024, blockFanOut);
    if (!a_.webListenAddress.empty()) startWebEndpoint(fan.outputs[2]);
    fan.task.detach();
    droppedSamples_ = std::make_shared<analytics::SampleStateQueue>(digestQueueSize);
    supervise("sampleMetrics", [this, host, dry, in = fan.outputs[0]] {
      analytics::MetricsTaskOptions opts;
      opts.hostID = host;
      opts.dryRun = dry;
      opts.second = kSecond;
      opts.minute = kMinute;
      opts.checkin = [](std::string_view task, std::string_view status, std::string_view event) {
        checkin::Update(task, status, event);
      };
      analytics::SampleMetrics(in, stats_, opts);
      quitSampleMetrics_->Close();
    });
    supervise("trackDroppedSamples", [this, host, dry] {
      selfmetrics::TrackDroppedSamples(*droppedSamples_, kSecond, *stats_, host, dry);
      quitDroppedSamples_->Close();
    });
    supervise("sampleStats", [this, host, dry, in = fan.outputs[1]] {
      if (Error err = analytics::SampleStats(in, {sampledDigests_, samples_, droppedSamples_}, host, dry)) {
        throw std::runtime_error(err.Message());
      }
      (void)quitSampleStats_->Send(0);
    });

    lruChannel_ = std::make_shared<tcp::TcpConnectionSniffer::EventChannel>(64);
    supervise("sampleSnifferEvents", [this, host, dry] {
      selfmetrics::SampleSnifferEvents(*lruChannel_, kSecond, *stats_, host, dry);
      quitSnifferEvents_->Close();
    });
    supervise("sampleBlindSpots", [this, host, dry] {
      selfmetrics::SampleBlindSpots(kSecond, *stats_, host, dry, *stopBlindSpots_);
      quitBlindSpots_->Close();
    });

    if (in_.measureConnectionLatency) {
      synResponseChan_ = std::make_shared<tcp::TcpConnectionSniffer::SynChannel>(64);
      supervise("sampleSynResponseEvents", [this, host, dry] {
        selfmetrics::SampleSynResponseEvents(*synResponseChan_, kSecond, *stats_, host, dry);
        quitSynResponses_->Close();
      });
    } else {
      quitSynResponses_->Close();
    }

    loginEvents_ = std::make_shared<Channel<mysql::LoginEvent>>(64);
    mysql::settings().LoginEvents = loginEvents_;
    supervise("sampleLoginFailureEvents", [this, host, dry] {
      selfmetrics::SampleLoginFailureEvents(*loginEvents_, kSecond, *stats_, host, dry, loginEventsDone_.get(), {});
    });

    if (!sendsToAggregator()) {
      std::thread([this] {
        while (stats_->Receive()) {
        }
      }).detach();
    } else {
      supervise("aggregator.SendToAggregator", [this] {
        if (a_.aggrBinProto) {
          delivery::SendBatchesToAggregator(stats_, kStaleSampleTime, quitSendAgg_, a_.aggrUri, log::GetOutput(),
                                            a_.sampleBatchSize);
        } else {
          delivery::SendToAggregator(stats_, kStaleSampleTime, quitSendAgg_, a_.aggrUri, log::GetOutput());
        }
      });
    }
  }

  // The API (check-in, digests, the sibling agent's link) is used neither in a dry run nor standalone.
  bool usesApi() const { return !a_.dryRun && !a_.standalone; }
  bool sendsToAggregator() const { return !a_.dryRun && a_.useAggregator; }

  // The metrics endpoint and the store of cumulative statement figures it serves, fed by its own fan-out
  // output. An address that cannot be served ends the agent: the endpoint may be its only output.
  void startWebEndpoint(analytics::QueryEventQueuePtr events) {
    analytics::StoreSettings settings;
    settings.maxDigests = static_cast<size_t>(a_.webMaxDigests);
    settings.disableUserMetrics = a_.disableUserMetrics;
    settings.disableDbMetrics = a_.disableDbMetrics;
    settings.disableCallerMetrics = a_.disableCallerMetrics;
    settings.scale = analytics::metricsSettings().SubsamplingScalingFactor;
    statementStore_ = std::make_shared<analytics::StatementStore>(settings);
    std::thread([store = statementStore_, events] { analytics::FeedStatementStore(events, *store); }).detach();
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

  // The link to the sibling metrics agent: query samples out, server variables and connection identities in
  // (applied by the sql_mode task).
  void startMetricsLink() {
    quitSendSamples_ = std::make_shared<Channel<int>>(0);
    metricsState_ = std::make_shared<Channel<MetricAgentData>>(256);
    mysql::StartSqlModeTask(metricsState_).detach();
    supervise("", [this] {
      link::MetricsLinkOptions opts;
      opts.link.status = [](std::string_view name, std::string_view status) { checkin::Update(name, status, ""); };
      opts.link.runner = [this](const std::function<void()>& body) { qm::Run(body, &runOptions_); };
      link::ConnectToMetrics(samples_, *quitSendSamples_, a_.runDir, a_.hostId, metricsState_, linkStopper_, opts);
    });
  }

  // The decoders of one capture, counting its statements into a counter of its own.
  tcp::TcpConnectionHandlerFactory factoryFor(const std::shared_ptr<std::atomic<uint64_t>>& decoded) const {
    return in_.countingFactory ? in_.countingFactory(decoded) : in_.factory;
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
    sniffer->ConnectionEvent = lruChannel_;
    packetStatsDone_.push_back(std::make_shared<Channel<int>>(1));
    supervise("samplePacketStats", [this, name, sniffer, done = packetStatsDone_.back()] {
      selfmetrics::SamplePacketStats(name, sniffer, kSecond, *stats_, a_.hostId, a_.dryRun, stopPacketStats_.get());
      done->Close();
    });
    return sniffer;
  }

  uint8_t subsampling() const { return static_cast<uint8_t>(std::min<Uint>(a_.captureSubsampling, 255)); }

  void runCaptureFile() {
    log::Printf("creating {} sniffer agent for file: {}", c_.Name, a_.dumpFile);
    auto decoded = std::make_shared<std::atomic<uint64_t>>(0);
    auto sniffer = prepare(tcp::TcpConnectionSniffer::NewTcpDumpSniffer(a_.dumpFile, a_.binding, a_.ipv6Enabled, true,
                                                                        subsampling(), synResponseChan_,
                                                                        factoryFor(decoded)),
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
    std::thread([this, candidates] {
      tcp::Watchdog(candidates, a_.rawBinding, a_.ipv6Enabled, *quitNetWatchdog_, [this] { inactivity(); });
    }).detach();

    for (size_t i = 0; i < kept.size() && !gStopRequested; i++) {
      const std::string& device = kept[i];
      log::Printf("creating {} sniffer agent for device {} of {}: {}", c_.Name, i + 1, kept.size(), device);
      auto decoded = std::make_shared<std::atomic<uint64_t>>(0);
      auto sniffer = prepare(tcp::TcpConnectionSniffer::NewTcpConnectionSniffer(
                                 device, a_.binding, static_cast<int32_t>(a_.captureBuflen),
                                 static_cast<int32_t>(a_.captureSnaplen), static_cast<int32_t>(a_.captureTimeout),
                                 a_.ipv6Enabled, true, subsampling(), synResponseChan_, factoryFor(decoded)),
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

  // Closes the queues in dependency order; every consumer drains its input and signals before the queue it
  // feeds is closed. The metric samples are delivered before the digest registration is waited for, so that
  // an unreachable API cannot hold back what the aggregator should receive.
  void shutdown() {
    gShutdownStarted = true;
    in_.queryEvents->Close();
    quitNetWatchdog_->Close();
    lruChannel_->Close();
    if (synResponseChan_) synResponseChan_->Close();
    stopPacketStats_->Close();
    AwaitCompletion(*quitSampleStats_, "sampleStats", kLocalShutdownLimit);

    droppedSamples_->Close();
    if (samples_) samples_->Close();
    linkStopper_.Stop();
    if (quitSendSamples_) AwaitCompletion(*quitSendSamples_, "the sample link", kPeerShutdownLimit);

    loginEvents_->Close();
    AwaitCompletion(*loginEventsDone_, "sampleLoginFailureEvents", kLocalShutdownLimit);

    // Every metric producer has sent its last sample before the metric-sample queue is closed.
    AwaitCompletion(*quitSampleMetrics_, "sampleMetrics", kLocalShutdownLimit);
    AwaitCompletion(*quitDroppedSamples_, "trackDroppedSamples", kLocalShutdownLimit);
    AwaitCompletion(*quitSnifferEvents_, "sampleSnifferEvents", kLocalShutdownLimit);
    AwaitCompletion(*quitSynResponses_, "sampleSynResponseEvents", kLocalShutdownLimit);
    for (auto& done : packetStatsDone_) AwaitCompletion(*done, "samplePacketStats", kLocalShutdownLimit);
    // Both consumers of the fan-out have ended, so its drops are final: the blind spots' last sample has them.
    stopBlindSpots_->Close();
    AwaitCompletion(*quitBlindSpots_, "sampleBlindSpots", kLocalShutdownLimit);
    stats_->Close();
    if (sendsToAggregator()) AwaitCompletion(*quitSendAgg_, "aggregator.SendToAggregator", kLocalShutdownLimit);

    sampledDigests_->Close();
    if (usesApi()) AwaitCompletion(*quitSendQuery_, "SendDigestsToAPI", kPeerShutdownLimit);
    if (checkinTicker_) checkinTicker_->Close();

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
      log::Printf("{}", CaptureReport(cap.name, cap.isFile, st.value_or(capture::Stat{}), cap.decoded->load()));
    }
  }

  static std::string ListText(const std::vector<std::string>& items) {
    return fmt::format("[{}]", fmt::join(items, " "));
  }

  const DriverInputs in_;
  const config::Config& c_;
  const AgentOptions& a_;
  RunOptions runOptions_;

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
  std::shared_ptr<Channel<telemetry::Sample>> stats_;
  std::shared_ptr<analytics::DigestQueue> sampledDigests_;
  std::shared_ptr<queries::DigestQueue> apiQuery_;
  std::shared_ptr<analytics::QuerySampleQueue> samples_;
  std::shared_ptr<analytics::SampleStateQueue> droppedSamples_;
  std::shared_ptr<tcp::TcpConnectionSniffer::EventChannel> lruChannel_;
  std::shared_ptr<tcp::TcpConnectionSniffer::SynChannel> synResponseChan_;
  std::shared_ptr<Channel<mysql::LoginEvent>> loginEvents_;
  std::shared_ptr<Channel<MetricAgentData>> metricsState_;
  std::shared_ptr<checkin::Ticker> checkinTicker_;
  link::LinkStopper linkStopper_;

  // Completion signals: rendezvous queues for the tasks that send one, closed latches for the others.
  std::shared_ptr<Channel<int>> quitSendSamples_;
  std::shared_ptr<Channel<int>> quitSendQuery_ = std::make_shared<Channel<int>>(0);
  std::shared_ptr<Channel<int>> quitSendAgg_ = std::make_shared<Channel<int>>(0);
  std::shared_ptr<Channel<int>> quitSampleStats_ = std::make_shared<Channel<int>>(0);
  std::shared_ptr<Channel<int>> loginEventsDone_ = std::make_shared<Channel<int>>(0);
  std::shared_ptr<Channel<int>> quitNetWatchdog_ = std::make_shared<Channel<int>>(0);
  std::shared_ptr<Channel<int>> quitSampleMetrics_ = std::make_shared<Channel<int>>(1);
  std::shared_ptr<Channel<int>> quitDroppedSamples_ = std::make_shared<Channel<int>>(1);
  std::shared_ptr<Channel<int>> quitSnifferEvents_ = std::make_shared<Channel<int>>(1);
  std::shared_ptr<Channel<int>> quitSynResponses_ = std::make_shared<Channel<int>>(1);
  std::shared_ptr<Channel<int>> stopPacketStats_ = std::make_shared<Channel<int>>(1);
  std::shared_ptr<Channel<int>> stopBlindSpots_ = std::make_shared<Channel<int>>(1);
  std::shared_ptr<Channel<int>> quitBlindSpots_ = std::make_shared<Channel<int>>(1);
  std::vector<std::shared_ptr<Channel<int>>> packetStatsDone_;
};

}  // namespace

std::string CaptureReport(const std::string& name, bool isFile, const capture::Stat& stats, uint64_t statements) {
  if (isFile) return fmt::format("capture of {}: {} packets read, {} statements decoded", name, stats.Captured, statements);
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
