// The link to the sibling metrics agent on the same host. The sibling connects to the MySQL server and knows
// what passive capture cannot see (the server's sql_mode, each connection's user and database); the agent in
// turn hands it full-text query samples. The link keeps one local stream connection to the sibling alive:
// it dials until the sibling is there, runs the communication functions over each connection, and dials
// again at once when a connection breaks, until it is told to stop.
//
// `ConnectAgents` is the generic machinery (any list of functions); `ConnectToMetrics` is this agent's use of
// it: "collectServerVars" reads the sibling's records onto the metrics-state queue, "forwardSamples" writes
// query samples. The record encoding is reached through `RecordStream`, one writer and one reader per
// connection (type definitions go once per stream and direction).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/local_socket.h"
#include "runtime/agent_data.h"
#include "runtime/api_records.h"
#include "runtime/channel.h"
#include "runtime/error.h"

namespace qm::link {

// Query samples on their way from the sampling task to the sibling.
using SampleQueue = Channel<std::shared_ptr<api::QuerySample>>;

// The sibling's name, the first part of its socket directory's name.
inline constexpr std::string_view kMetricsAgentName = "qm-mysql-metrics";

// A signal that many parties may close, any number of times; waiting for it can be bounded.
class MultiClose {
 public:
  explicit MultiClose(std::string name = {}) : name_(std::move(name)) {}
  void Close();
  bool IsClosed() const;
  // Waits until closed or until d has passed; true when closed.
  bool WaitFor(std::chrono::nanoseconds d) const;
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

// What a communication function's return asks of the link.
using CommFuncExitcode = uint8_t;
inline constexpr CommFuncExitcode kCommRestart = 0;   // close this connection and establish a new one
inline constexpr CommFuncExitcode kCommFinished = 1;  // this function is done; the others keep running
inline constexpr CommFuncExitcode kCommStop = 2;      // any other value: stop the whole link

// A communication function: runs over one connection until it fails or `stop` closes.
using CommFunc = std::function<CommFuncExitcode(platform::LocalConn& conn, const MultiClose& stop)>;

// Check-in status reports (task name, "Started" / "OK" / "Error" / "Exited").
using StatusFn = std::function<void(std::string_view name, std::string_view status)>;

// Runs a link body, restarting it after failures as the agent's supervised runner does. The default catches a
// failure, logs it and starts the body again.
using Runner = std::function<void(const std::function<void()>& body)>;

// Opens a connection to an address; replaceable for tests.
using Dialer = std::function<Result<std::unique_ptr<platform::LocalConn>>(const std::string& address)>;

struct LinkOptions {
  std::chrono::milliseconds dialLimit{100};
  std::chrono::milliseconds retryDelay{250};
  // A peer that accepts and then breaks every connection at once is not dialed again at once: the pause
  // after a connection that lasted less than shortConnection doubles, from retryDelay up to this.
  std::chrono::milliseconds maxReconnectDelay{30000};
  std::chrono::milliseconds shortConnection{2000};
  // One warning per this many failed dials (about once a minute with an absent sibling).
  uint32_t warnEvery = 240;
  StatusFn status;  // may be empty
  Runner runner;    // empty: the default runner
  Dialer dial;      // empty: DialTrusted with dialLimit
};

// Looks at the place of the socket before anything connects to it: its folder and the socket itself must
// each be what they claim (a folder, a socket; never a symbolic link), belong to root, this process's user or
// the owner of trustedDir (the run directory, whose owner already decides what lives in it), and not be
// writable by other users. A name not there yet passes (dialing then fails as for an absent sibling). The
// error names the path and the reason.
Error CheckSocketPlace(const std::string& address, const std::string& trustedDir);

// Dials and accepts only a peer run by root, by this process's user, or by the owner of trustedDir (the run
// directory): samples carry statement texts, which must not go to whoever managed to create the socket. The
// socket's place is checked first (CheckSocketPlace).
Result<std::unique_ptr<platform::LocalConn>> DialTrusted(const std::string& address, const std::string& trustedDir,
                                                         std::chrono::milliseconds limit);

// One running link. Stop asks it to end (from any task, any number of times); Wait returns once it has fully
// stopped: every function has returned and the connection is closed.
class AgentLink {
 public:
  AgentLink(std::string address, std::string name, std::vector<CommFunc> funcs, LinkOptions options);
  AgentLink(const AgentLink&) = delete;
  AgentLink& operator=(const AgentLink&) = delete;
  ~AgentLink();  // stops and waits

  void Stop();
  void Wait();
  bool Done() const;

 private:
  friend std::shared_ptr<AgentLink> ConnectAgents(const std::string&, const std::string&, std::vector<CommFunc>,
                                                  LinkOptions);
  friend void RunAgents(const std::string&, const std::string&, std::vector<CommFunc>, LinkOptions,
                        const std::function<void(std::shared_ptr<AgentLink>)>&);
  struct Running {
    size_t func;
    std::thread thread;
  };

  void start();
  // The link's whole life, on the calling task; marks it done at the end.
  void run();
  void body();
  void runOnce();
  void runFunction(size_t index, std::shared_ptr<platform::LocalConn> conn, std::shared_ptr<MultiClose> restart);
  void closeConnLocked();
  void joinFunctions();
  void status(std::string_view s) const;

  const std::string address_;
  const std::string name_;
  std::vector<CommFunc> funcs_;
  std::vector<bool> finished_;
  LinkOptions options_;

  MultiClose exit_{"exit"};
  mutable std::mutex mu_;  // guards conn_, restart_, running_, finished_
  std::shared_ptr<platform::LocalConn> conn_;
  std::shared_ptr<MultiClose> restart_;
  std::vector<Running> running_;
  uint64_t failures_ = 0;
  // When the current connection was made, and the pause before the next dial after a short one.
  std::chrono::steady_clock::time_point connectedAt_{};
  std::chrono::milliseconds reconnectDelay_{0};

  std::thread thread_;
  mutable std::mutex doneMu_;
  mutable std::condition_variable doneCv_;
  bool done_ = false;
};

// Starts a link that dials `address` (this agent always dials; the sibling listens) and runs `funcs` over
// every connection; returns at once. With no functions the link is done at once. `name` (may be empty) is the
// check-in name of the link.
std::shared_ptr<AgentLink> ConnectAgents(const std::string& address, const std::string& name,
                                         std::vector<CommFunc> funcs, LinkOptions options = {});
// The same link run on the calling task, which returns once it has fully stopped; `started` is told the link
// first, so that it can be stopped from elsewhere.
void RunAgents(const std::string& address, const std::string& name, std::vector<CommFunc> funcs, LinkOptions options,
               const std::function<void(std::shared_ptr<AgentLink>)>& started);

// The sibling's socket: runDir/qm-mysql-metrics_<hostId>/ipc. Fails with "invalid socket name" for a name
// with nothing usable in it.
Result<std::string> MetricsSocketPath(const std::string& runDir, uint64_t hostId);

// The record encoding on the link, one writer and one reader per connection.
class SampleWriter {
 public:
  virtual ~SampleWriter() = default;
  [[nodiscard]] virtual Error Write(const api::QuerySample& s) = 0;
};
class AgentDataReader {
 public:
  virtual ~AgentDataReader() = default;
  // The next record; the end-of-stream error once the connection is closed.
  [[nodiscard]] virtual Result<MetricAgentData> Read() = 0;
};
struct RecordStream {
  std::function<std::unique_ptr<SampleWriter>(platform::LocalConn&)> newSampleWriter;
  std::function<std::unique_ptr<AgentDataReader>(platform::LocalConn&)> newAgentDataReader;
};
// The agent's record stream (the self-describing encoding of record_stream.h).
RecordStream DefaultRecordStream();

// Keeps the link's stop request for the driver. Stop works before the link exists (the link then stops as
// soon as it is stored) and after it has ended.
class LinkStopper {
 public:
  void Set(std::shared_ptr<AgentLink> link);
  void Stop();

 private:
  std::mutex mu_;
  std::shared_ptr<AgentLink> link_;
  bool stopped_ = false;
};

struct MetricsLinkOptions {
  LinkOptions link;
  RecordStream records;  // empty members: DefaultRecordStream
  // When given, every server variable and connection record is applied by it as it is read, on the link's
  // reader, instead of being queued on metricsState (which is then not used).
  std::function<void(const MetricAgentData&)> applyServerVars;
};

// The sibling link of this agent: "collectServerVars" when metricsState or options.applyServerVars is given,
// "forwardSamples" when samples is given. Runs the link on the calling task until it has stopped
// (stopper.Stop, or the samples queue closed), then sends 1 on `completion`.
void ConnectToMetrics(std::shared_ptr<SampleQueue> samples, Channel<int>& completion, const std::string& runDir,
                      uint64_t hostId, std::shared_ptr<Channel<MetricAgentData>> metricsState, LinkStopper& stopper,
                      MetricsLinkOptions options = {});

// The communication functions, for ConnectToMetrics and tests.
CommFunc CollectServerVars(std::shared_ptr<Channel<MetricAgentData>> metricsState, RecordStream records,
                           StatusFn status);
CommFunc CollectServerVars(std::function<void(const MetricAgentData&)> apply, RecordStream records, StatusFn status);
CommFunc ForwardSamples(std::shared_ptr<SampleQueue> samples, RecordStream records, StatusFn status);

}  // namespace qm::link
