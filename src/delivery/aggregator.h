// The aggregator client: one task drains the agent's metric samples, drops samples too old to matter, and
// sends their observations as UDP datagrams to the local aggregator, either as text lines packed up to about
// 512 bytes per datagram or as record-stream batches that each decode on their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "log/log.h"
#include "runtime/channel.h"
#include "runtime/error.h"
#include "runtime/telemetry.h"

namespace qm::delivery {

// The sending end: one datagram per message.
class Client {
 public:
  virtual ~Client() = default;
  virtual Error Close() = 0;
  virtual Error SendMessage(std::span<const uint8_t> m) = 0;
};

// The address that selects the in-memory test sink instead of a socket.
inline constexpr const char* kDummyAddress = "STA_test_dummy";

// A client for addr: the test sink for kDummyAddress (emptying its buffer), else UDPClient. A network other
// than "udp", "udp4" or "udp6" is a programming error ("unsupported network type: ").
[[nodiscard]] Result<std::unique_ptr<Client>> NewClient(const std::string& network, const std::string& addr);
[[nodiscard]] Result<std::unique_ptr<Client>> UDPClient(const std::string& network, const std::string& addr);
// What the test sink received so far: every message, each ended by a line feed.
std::string DummyClientPayload();

// One observation as a text line, without line feed: "[host ]name value type"; type 't' values are
// nanoseconds written as microseconds with "us". Other types are a programming error ("unimplemented type").
void AppendObservationLine(std::string& out, const telemetry::Observation& o);
// A float in plain decimal notation, the shortest text that reads back to the same value.
std::string PlainNumber(double v);

using Clock = std::function<telemetry::Ts()>;

struct SenderOptions {
  uint32_t staleSampleTime = 10;  // seconds
  int64_t batchSize = 50;         // observations per binary datagram
  Clock now;                      // none: the wall clock
};

// True (and one log line) when the sample's time stamp plus the limit lies before now.
bool IsStale(const telemetry::Sample& s, uint32_t staleSampleTime, telemetry::Ts now, log::Logger& l);
// Sends one sample as text datagrams, reusing buf; returns the number of datagrams.
int SendSampleText(Client& c, const telemetry::Sample& s, std::string& buf);
// Sends one sample as record-stream batches of batchSize observations; returns the number of datagrams.
int SendSampleBatches(Client& c, const telemetry::Sample& s, int64_t batchSize);

// Keeps the log readable while the aggregator takes no datagrams (not running, its port closed): one warning
// when sending starts to fail, a reminder with the count of failed sends every reminderEvery while it lasts,
// and one line when a datagram goes through again; never more than one warning per reminderEvery. UDP gives no delivery
// guarantee and nothing is retried; this only tells the operator, without a line per datagram.
class SendHealth {
 public:
  // Failed sends of every health record since the process started.
  static uint64_t TotalFailures();

  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kDefaultReminder{600};

  explicit SendHealth(std::string uri, std::chrono::seconds reminderEvery = kDefaultReminder, SteadyNow now = {});
  // The outcome of one send.
  void Report(const Error& err);
  bool Failing() const { return failing_; }

 private:
  std::string uri_;
  std::chrono::seconds reminderEvery_;
  SteadyNow now_;
  bool failing_ = false;    // the last send failed
  bool announced_ = false;  // the current outage has been logged
  bool warned_ = false;     // any warning was ever logged
  uint64_t failed_ = 0;     // failed sends in the current outage
  std::chrono::steady_clock::time_point since_{};
  std::chrono::steady_clock::time_point lastWarning_{};
};

// The sender tasks: take samples until outbound is closed, then send 1 on quit (when given) and return.
// A client that cannot be created is fatal ("unable to create UDP client: ").
void SendToAggregator(std::shared_ptr<Channel<telemetry::Sample>> outbound, uint32_t staleSampleTime,
                      std::shared_ptr<Channel<int>> quit, const std::string& uri, log::Logger& l,
                      const Clock& now = {});
void SendBatchesToAggregator(std::shared_ptr<Channel<telemetry::Sample>> outbound, uint32_t staleSampleTime,
                             std::shared_ptr<Channel<int>> quit, const std::string& uri, log::Logger& l,
                             int64_t batchSize, const Clock& now = {});

}  // namespace qm::delivery
