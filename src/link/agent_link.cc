#include "link/agent_link.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <utility>

#include "link/record_stream.h"
#include "log/log.h"
#include "platform/process.h"

namespace qm::link {
namespace {

// How often a function waiting for samples looks at its stop signal.
constexpr auto kStopPoll = std::chrono::milliseconds(20);
// Pause of the default runner before it starts a failed link body again.
constexpr auto kDefaultRestartDelay = std::chrono::milliseconds(250);
// Attempts to send one sample (on successive connections) before it is given up.
constexpr int kSampleAttempts = 2;

void defaultRunner(const std::function<void()>& body) {
  for (;;) {
    try {
      body();
      return;
    } catch (const std::exception& e) {
      log::Warn("agent link failed, restarting: ", e.what());
    } catch (...) {
      log::Warn("agent link failed, restarting: unknown failure");
    }
    std::this_thread::sleep_for(kDefaultRestartDelay);
  }
}

// Reports Started at once and Exited when it goes out of scope.
class TaskStatus {
 public:
  TaskStatus(const StatusFn& fn, std::string_view name) : fn_(fn), name_(name) { Report("Started"); }
  ~TaskStatus() { Report("Exited"); }
  void Report(std::string_view s) const {
    if (fn_) fn_(name_, s);
  }

 private:
  const StatusFn& fn_;
  std::string_view name_;
};

}  // namespace

void MultiClose::Close() {
  std::lock_guard<std::mutex> g(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool MultiClose::IsClosed() const {
  std::lock_guard<std::mutex> g(mu_);
  return closed_;
}

bool MultiClose::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, d, [&] { return closed_; });
}

Error CheckSocketPlace(const std::string& address, const std::string& trustedDir) {
  using Kind = platform::PathInfo::Kind;
  const uint32_t self = platform::EffectiveUid();
  std::optional<uint32_t> dirOwner;
  if (Result<uint32_t> o = platform::OwnerUid(trustedDir); o.Ok()) dirOwner = *o;
  const auto check = [&](const std::string& path, Kind want, std::string_view what) -> Error {
    Result<platform::PathInfo> info = platform::LookAtPath(path);
    if (!info.Ok()) return info.Err();
    if (info->kind == Kind::kAbsent) return {};  // nothing there yet: the dial fails as for an absent sibling
    const auto refuse = [&](std::string_view why) {
      return Error::Format("sibling socket: refused {} {}: {}", what, path, why);
    };
    if (info->kind == Kind::kSymlink) return refuse("it is a symbolic link");
    if (info->kind != want) return refuse(want == Kind::kSocket ? "not a socket" : "not a directory");
    if (info->uid != 0 && info->uid != self && info->uid != dirOwner) {
      return refuse(fmt::format("owned by uid {}, not by root, this agent's user (uid {}) or the owner of {}",
                                info->uid, self, trustedDir));
    }
    if (info->writableByOthers) return refuse("writable by other users");
    return {};
  };
  const std::filesystem::path socket(address);
  if (Error e = check(socket.parent_path().string(), Kind::kDirectory, "folder")) return e;
  return check(address, Kind::kSocket, "socket");
}

Result<std::unique_ptr<platform::LocalConn>> DialTrusted(const std::string& address, const std::string& trustedDir,
                                                         std::chrono::milliseconds limit) {
  if (Error e = CheckSocketPlace(address, trustedDir)) return e;
  auto conn = platform::DialLocal(address, limit);
  if (!conn.Ok()) return conn;
  Result<uint32_t> peer = (*conn)->PeerUid();
  if (!peer.Ok()) return peer.Err();
  if (*peer == 0 || *peer == platform::EffectiveUid()) return conn;
  if (Result<uint32_t> owner = platform::OwnerUid(trustedDir); owner.Ok() && *owner == *peer) return conn;
  return Error::Format("peer at {} runs as uid {}, which is neither root, this agent's user nor the owner of {}",
                       address, *peer, trustedDir);
}

AgentLink::AgentLink(std::string address, std::string name, std::vector<CommFunc> funcs, LinkOptions options)
    : address_(std::move(address)),
      name_(std::move(name)),
      funcs_(std::move(funcs)),
      finished_(funcs_.size(), false),
      options_(std::move(options)) {
  if (!options_.runner) options_.runner = defaultRunner;
  if (!options_.dial) {
    const auto limit = options_.dialLimit;
    options_.dial = [limit](const std::string& a) { return platform::DialLocal(a, limit); };
  }
  if (options_.warnEvery == 0) options_.warnEvery = 1;
}

AgentLink::~AgentLink() {
  Stop();
  Wait();
}

void AgentLink::start() {
  if (funcs_.empty()) {
    std::lock_guard<std::mutex> g(doneMu_);
    done_ = true;
    return;
  }
  thread_ = std::thread([this] {
    platform::NameThisThread("agent link");
    run();
  });
}

void AgentLink::run() {
  if (funcs_.empty()) {
    std::lock_guard<std::mutex> g(doneMu_);
    done_ = true;
    return;
  }
  try {
    options_.runner([this] { body(); });
  } catch (const std::exception& e) {
    log::Warn("agent link ended: ", e.what());
  } catch (...) {
    log::Warn("agent link ended: unknown failure");
  }
  std::lock_guard<std::mutex> g(doneMu_);
  done_ = true;
  doneCv_.notify_all();
}

void AgentLink::Stop() {
  exit_.Close();
  std::lock_guard<std::mutex> g(mu_);
  if (restart_) restart_->Close();
  closeConnLocked();
}

void AgentLink::Wait() {
  {
    std::unique_lock<std::mutex> lk(doneMu_);
    doneCv_.wait(lk, [&] { return done_; });
  }
  std::lock_guard<std::mutex> g(doneMu_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool AgentLink::Done() const {
  std::lock_guard<std::mutex> g(doneMu_);
  return done_;
}

void AgentLink::status(std::string_view s) const {
  if (options_.status && !name_.empty()) options_.status(name_, s);
}

void AgentLink::closeConnLocked() {
  // Shutting the connection down makes every function's read or write on it fail; the descriptor itself goes
  // away with the last function that still holds it. Callers close the restart signal first, so that a
  // function whose read fails here sees that the link ended it and does not report the sibling at fault.
  if (conn_) conn_->Shutdown();
  conn_.reset();
}

void AgentLink::joinFunctions() {
  std::vector<Running> running;
  {
    std::lock_guard<std::mutex> g(mu_);
    running.swap(running_);
  }
  for (auto& r : running) r.thread.join();
}

void AgentLink::body() {
  status("Started");
  try {
    runOnce();
  } catch (...) {
    // The runner starts the body again; nothing of this run may be left behind.
    {
      std::lock_guard<std::mutex> g(mu_);
      if (restart_) restart_->Close();
      closeConnLocked();
    }
    joinFunctions();
    status("Exited");
    throw;
  }
  status("Exited");
}

void AgentLink::runOnce() {
  for (;;) {
    joinFunctions();
    {
      std::lock_guard<std::mutex> g(mu_);
      bool anyLeft = false;
      for (bool f : finished_) anyLeft |= !f;
      if (!anyLeft) exit_.Close();
      if (restart_) restart_->Close();
      closeConnLocked();
    }
    if (exit_.IsClosed()) return;
    if (connectedAt_ != std::chrono::steady_clock::time_point{}) {
      // The last connection broke: after a short one the pause grows, so that a peer which breaks every
      // connection at once costs neither a tight loop nor a warning for each connection.
      const bool shortLived = std::chrono::steady_clock::now() - connectedAt_ < options_.shortConnection;
      reconnectDelay_ = !shortLived ? options_.retryDelay
                                    : std::min(std::max(reconnectDelay_ * 2, options_.retryDelay),
                                               std::max(options_.maxReconnectDelay, options_.retryDelay));
      connectedAt_ = {};
      exit_.WaitFor(reconnectDelay_);
      if (exit_.IsClosed()) return;
    }

    // Dialing takes up to the dial limit; it runs outside the lock so that a stop request is never held up.
    auto dialed = options_.dial(address_);
    if (exit_.IsClosed()) return;
    if (!dialed.Ok()) {
      status("Error");
      if (++failures_ % options_.warnEvery == 0) log::Warnln("error dialing connection:", dialed.Err());
      exit_.WaitFor(options_.retryDelay);
      continue;
    }
    status("OK");
    std::lock_guard<std::mutex> g(mu_);
    if (exit_.IsClosed()) return;
    conn_ = std::shared_ptr<platform::LocalConn>(std::move(*dialed));
    connectedAt_ = std::chrono::steady_clock::now();
    restart_ = std::make_shared<MultiClose>("restart");
    for (size_t i = 0; i < funcs_.size(); ++i) {
      if (finished_[i]) continue;
      running_.push_back(
          {i, std::thread([this, i, conn = conn_, restart = restart_] { runFunction(i, conn, restart); })});
    }
  }
}

void AgentLink::runFunction(size_t index, std::shared_ptr<platform::LocalConn> conn,
                            std::shared_ptr<MultiClose> restart) {
  platform::NameThisThread(fmt::format("link func {}", index));
  CommFuncExitcode code = kCommRestart;
  try {
    code = funcs_[index](*conn, *restart);
  } catch (const std::exception& e) {
    log::Warn("agent link function failed: ", e.what());
  } catch (...) {
    log::Warn("agent link function failed: unknown failure");
  }
  std::lock_guard<std::mutex> g(mu_);
  switch (code) {
    case kCommRestart:
      restart->Close();
      if (conn_ == conn) closeConnLocked();
      break;
    case kCommFinished:
      finished_[index] = true;
      break;
    default:
      restart->Close();
      exit_.Close();
      if (conn_ == conn) closeConnLocked();
      break;
  }
}

std::shared_ptr<AgentLink> ConnectAgents(const std::string& address, const std::string& name,
                                         std::vector<CommFunc> funcs, LinkOptions options) {
  auto link = std::shared_ptr<AgentLink>(new AgentLink(address, name, std::move(funcs), std::move(options)));
  link->start();
  return link;
}

void RunAgents(const std::string& address, const std::string& name, std::vector<CommFunc> funcs, LinkOptions options,
               const std::function<void(std::shared_ptr<AgentLink>)>& started) {
  auto link = std::shared_ptr<AgentLink>(new AgentLink(address, name, std::move(funcs), std::move(options)));
  if (started) started(link);
  link->run();
}

Result<std::string> MetricsSocketPath(const std::string& runDir, uint64_t hostId) {
  std::string dir = runDir;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!dir.empty() && blank(dir.back())) dir.pop_back();
  while (!dir.empty() && blank(dir.front())) dir.erase(dir.begin());
  if (dir.empty()) return Error("invalid socket name");
  const std::filesystem::path p = std::filesystem::path(dir) / fmt::format("{}_{}", kMetricsAgentName, hostId) / "ipc";
  return p.string();
}

void LinkStopper::Set(std::shared_ptr<AgentLink> link) {
  std::lock_guard<std::mutex> g(mu_);
  link_ = std::move(link);
  if (stopped_ && link_) link_->Stop();
}

void LinkStopper::Stop() {
  std::lock_guard<std::mutex> g(mu_);
  stopped_ = true;
  if (link_) link_->Stop();
}

namespace {

// put(record) is false when the record was refused (a full queue).
CommFunc collectServerVars(std::function<bool(MetricAgentData)> put, RecordStream records, StatusFn status) {
  // Whether the last put was refused, kept across connections so that a full queue is reported once.
  auto putFailed = std::make_shared<bool>(false);
  return [put = std::move(put), records, status, putFailed](platform::LocalConn& conn,
                                                            const MultiClose& stop) -> CommFuncExitcode {
    const TaskStatus task(status, "collectServerVars");
    std::unique_ptr<AgentDataReader> reader = records.newAgentDataReader(conn);
    for (;;) {
      Result<MetricAgentData> d = reader->Read();
      if (!d.Ok()) {
        task.Report("Error");
        // A read ended by the link's own stop is not worth a warning.
        if (!stop.IsClosed()) log::Warnln("error reading server vars:", d.Err());
        return kCommRestart;
      }
      if (d->Type == kAgentDataNothing) continue;
      if (put(std::move(*d))) {
        task.Report("OK");
        if (*putFailed) log::Print("collectServerVars: metricState sent");
        *putFailed = false;
      } else {
        task.Report("Error");
        if (!*putFailed) log::Warn("collectServerVars: cannot send metricState");
        *putFailed = true;
      }
    }
  };
}

}  // namespace

CommFunc CollectServerVars(std::shared_ptr<Channel<MetricAgentData>> metricsState, RecordStream records,
                           StatusFn status) {
  return collectServerVars([metricsState](MetricAgentData d) { return metricsState->TrySend(std::move(d)); },
                           std::move(records), std::move(status));
}

CommFunc CollectServerVars(std::function<void(const MetricAgentData&)> apply, RecordStream records, StatusFn status) {
  return collectServerVars(
      [apply = std::move(apply)](MetricAgentData d) {
        apply(d);
        return true;
      },
      std::move(records), std::move(status));
}

CommFunc ForwardSamples(std::shared_ptr<SampleQueue> samples, RecordStream records, StatusFn status) {
  // A sample whose write failed is sent again on the next connection instead of being lost with the old one.
  struct Pending {
    std::shared_ptr<api::QuerySample> sample;
    int attempts = 0;
  };
  auto pending = std::make_shared<Pending>();
  return [samples, records, status, pending](platform::LocalConn& conn, const MultiClose& stop) -> CommFuncExitcode {
    const TaskStatus task(status, "forwardSamples");
    std::unique_ptr<SampleWriter> writer = records.newSampleWriter(conn);
    for (;;) {
      if (stop.IsClosed()) return kCommRestart;
      if (!pending->sample) {
        std::optional<std::shared_ptr<api::QuerySample>> s =
            samples->ReceiveUntil(std::chrono::steady_clock::now() + kStopPoll);
        if (!s) {
          if (samples->Done()) return kCommStop;
          continue;
        }
        if (!*s) continue;  // nothing to send
        pending->sample = std::move(*s);
        pending->attempts = 0;
      }
      if (Error e = writer->Write(*pending->sample)) {
        task.Report("Error");
        log::Warnln("error encoding sample:", e);
        if (++pending->attempts >= kSampleAttempts) pending->sample.reset();
        return kCommRestart;
      }
      pending->sample.reset();
      task.Report("OK");
    }
  };
}

void ConnectToMetrics(std::shared_ptr<SampleQueue> samples, Channel<int>& completion, const std::string& runDir,
                      uint64_t hostId, std::shared_ptr<Channel<MetricAgentData>> metricsState, LinkStopper& stopper,
                      MetricsLinkOptions options) {
  RecordStream records = DefaultRecordStream();
  if (options.records.newSampleWriter) records.newSampleWriter = options.records.newSampleWriter;
  if (options.records.newAgentDataReader) records.newAgentDataReader = options.records.newAgentDataReader;

  std::vector<CommFunc> funcs;
  if (options.applyServerVars) {
    funcs.push_back(CollectServerVars(options.applyServerVars, records, options.link.status));
  } else if (metricsState) {
    funcs.push_back(CollectServerVars(metricsState, records, options.link.status));
  }
  if (samples) funcs.push_back(ForwardSamples(samples, records, options.link.status));

  Result<std::string> address = MetricsSocketPath(runDir, hostId);
  if (!address.Ok()) log::Fatalln("error resolving address:", runDir, address.Err());
  if (!options.link.dial) {
    // A socket in a place that others could have set up is an ERROR, written when it is first seen or
    // changes, then once per warnEvery attempts; the link keeps trying, since the place may be put right.
    struct Refusals {
      std::string last;
      uint32_t repeats = 0;
    };
    auto refusals = std::make_shared<Refusals>();
    const auto limit = options.link.dialLimit;
    const uint32_t every = std::max<uint32_t>(1, options.link.warnEvery);
    options.link.dial = [runDir, limit, refusals, every](const std::string& a) {
      if (Error e = CheckSocketPlace(a, runDir)) {
        if (e.Message() != refusals->last) {
          refusals->last = e.Message();
          refusals->repeats = 0;
          log::Writef(log::kError, "{}", e.Message());
        } else if (++refusals->repeats % every == 0) {
          log::Writef(log::kError, "{}", e.Message());
        }
        return Result<std::unique_ptr<platform::LocalConn>>(e);
      }
      refusals->last.clear();
      return DialTrusted(a, runDir, limit);
    };
  }
  RunAgents(*address, "connectToMetrics", std::move(funcs), std::move(options.link),
            [&stopper](std::shared_ptr<AgentLink> link) { stopper.Set(std::move(link)); });
  (void)completion.Send(1);
}

}  // namespace qm::link

namespace qm::link {
namespace {

// One record-stream writer per connection: type definitions go before the first sample of each stream.
class StreamSampleWriter : public SampleWriter {
 public:
  explicit StreamSampleWriter(platform::LocalConn& conn) : conn_(conn) {}
  Error Write(const api::QuerySample& s) override {
    buf_.clear();
    writer_.Write(s, buf_);
    return conn_.Write(buf_);
  }

 private:
  platform::LocalConn& conn_;
  RecordWriter writer_;
  std::string buf_;
};

// What the sibling sends the agent are short records (a server variable, a connection's identity): a message
// of a megabyte is far more than any of them needs, and what it may decode to stays small, so that a peer
// sending hostile messages on connection after connection leaves little behind in the allocator.
inline constexpr RecordReader::Limits kAgentDataLimits{1 << 20, 4 << 20};

class StreamAgentDataReader : public AgentDataReader {
 public:
  explicit StreamAgentDataReader(platform::LocalConn& conn) : reader_(conn, kAgentDataLimits) {}
  Result<MetricAgentData> Read() override {
    MetricAgentData d;
    if (Error e = reader_.Read(d)) return e;
    return d;
  }

 private:
  RecordReader reader_;
};

}  // namespace

RecordStream DefaultRecordStream() {
  return RecordStream{
      [](platform::LocalConn& c) -> std::unique_ptr<SampleWriter> { return std::make_unique<StreamSampleWriter>(c); },
      [](platform::LocalConn& c) -> std::unique_ptr<AgentDataReader> {
        return std::make_unique<StreamAgentDataReader>(c);
      },
  };
}

}  // namespace qm::link
