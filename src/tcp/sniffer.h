// The connection sniffer: one capture handle (a device or a capture file) whose packets become per-connection
// work. For each packet it decides the direction from the watched endpoints, finds or creates the client's
// connection record (the table is bounded: the least recently used connection is evicted), reports
// connections opened, closed and evicted, measures SYN-to-first-answer times, and hands the packet to the
// connection's packet ordering, on the capture task (synchronous) or through a queue to the worker the
// connection is pinned to (asynchronous; a fixed pool of workers, see tcp/workers.h).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "capture/bindings.h"
#include "capture/pcap.h"
#include "runtime/agent_data.h"
#include "runtime/blind_spots.h"
#include "runtime/channel.h"
#include "tcp/list.h"
#include "tcp/stream.h"
#include "tcp/workers.h"

namespace qm::tcp {

using CapSyncMode = uint8_t;
inline constexpr CapSyncMode kCapSync = 0;
inline constexpr CapSyncMode kCapAsync = 1;
inline constexpr CapSyncMode kCapAuto = 2;
const std::map<CapSyncMode, std::string>& CapSyncModeMap();

using ConnectionState = uint32_t;
inline constexpr ConnectionState kConnOpened = 1;
inline constexpr ConnectionState kConnClosed = 2;
inline constexpr ConnectionState kConnEvicted = 3;

// The protocol decoder's side of a connection. OnRequest/OnResponse return true when the handler has used
// everything queued in that stream. The bytes of each direction come in order; a packet that does not
// follow on from the bytes handed over before it says so in its Skip (the bytes missing in between).
class TcpConnectionHandler {
 public:
  virtual ~TcpConnectionHandler() = default;
  virtual void OnClear() = 0;
  virtual void OnConninfo(const MetricAgentData& hint) = 0;
  virtual bool OnRequest(std::chrono::nanoseconds ts, TcpReader& reader) = 0;
  virtual bool OnResponse(std::chrono::nanoseconds ts, TcpReader& reader) = 0;
};
using TcpConnectionHandlerFactory = std::function<std::unique_ptr<TcpConnectionHandler>()>;

// Connection keys: the client endpoint as (48-bit address value << 16) | port.
uint64_t ipv6hash48(const uint8_t b[16]);
uint64_t ipv6hash48_comp(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3);
inline uint64_t KeyV4(uint32_t addrWord, uint16_t port) { return (uint64_t(addrWord) << 16) | port; }
struct KeyResult {
  uint64_t key = 0;
  bool ipv6 = false;
};
KeyResult getTcpConnectionKey(std::string_view endpoint);

// Told of every hole a stream skips over: the segment after the hole, and the bytes missing before it.
// Set before capture starts (qm-decode names each gap on standard error); empty by default.
using GapObserver = std::function<void(const capture::TcpPacket& after, uint32_t missingBytes)>;
void SetGapObserver(GapObserver observer);

// Process-wide settings and activity flags.
extern std::atomic<int64_t> streamLengthLimit;  // packets one stream may queue; 0: no limit
extern std::atomic<uint64_t> sniffedRequest;
extern std::atomic<uint64_t> sniffedResponse;

class TcpConnectionSniffer;

// One tracked connection.
struct tcpConnection : std::enable_shared_from_this<tcpConnection> {
  // Asynchronous connections are processed by their worker; "running" means that the worker still takes
  // their packets, "stopping" that the stop is on its way through the worker's queue.
  enum : uint32_t { kSynchronous = 0, kAsyncRunning = 1, kAsyncStopping = 2, kFinished = 3 };

  ~tcpConnection();

  uint64_t key = 0;
  TcpStream request;
  TcpStream response;
  std::unique_ptr<TcpConnectionHandler> handler;
  std::atomic<MetricAgentData*> conninfo{nullptr};  // a pending identity hint, owned
  int64_t synTs = 0;
  uint32_t synNextSeq = 0;  // the SYN's sequence number + 1 (capture task only)
  IdxType usageListNode = kInvalidIdx;
  uint32_t nextSequenceNumber = 0;
  // Responses must acknowledge request bytes seen: after answeredFloor (set at the first request byte,
  // then to just before the last answer's acknowledgement) and not beyond nextSequenceNumber.
  bool requestSeen = false;
  uint32_t answeredFloor = 0;
  std::atomic<uint32_t> syncStatus{kSynchronous};
  bool seenAck = false;
  bool lastOpWasARequest = false;
  bool processingResponse = false;
  // FIN seen from the client / the server (capture task only): the connection ends when both have closed.
  bool clientClosed = false;
  bool serverClosed = false;

  // Packet ordering: processes one packet; true when the traffic looks bulk (the packet had to be kept).
  bool pushPacket(capture::TcpPacket& packet, bool reportIncompletePayload, bool captureResponses);
  // Hands what is queued to the handler one last time and empties both streams.
  void pushFIN(bool reportIncompletePayload);
  // At the end of the connection: segments still waiting for missing bytes are handed over after the gap.
  void flushPending(bool reportIncompletePayload);
  // Replaces the pending hint.
  void setConninfo(const MetricAgentData& d);
  std::unique_ptr<MetricAgentData> takeConninfo();

 private:
  // The exchange logic for one segment that carries only new, in-order bytes (or a SYN).
  bool deliver(capture::TcpPacket& packet, bool reportIncompletePayload);
  // Hands over the held segments that the stream has now reached.
  bool drainPending(TcpStream& st, bool reportIncompletePayload);
  bool holdOutOfOrder(TcpStream& st, const capture::TcpPacket& packet, bool reportIncompletePayload);
  // Discards the held segments of a stream that restarts.
  void droppedOutOfOrder(TcpStream& st);
  // Gives up on the missing bytes before the first held segment.
  bool skipGap(TcpStream& st, bool reportIncompletePayload);
};

class TcpConnectionSniffer : public std::enable_shared_from_this<TcpConnectionSniffer> {
 public:
  // Told, on the capture's own thread and without waiting, the time from a new connection's SYN to the
  // server's first answer.
  using SynSink = std::function<void(std::chrono::nanoseconds)>;
  // Told every connection event (opened, closed, evicted); called from the capture's threads concurrently,
  // so it must neither wait nor keep state without a lock.
  using EventSink = std::function<void(ConnectionState)>;

  static Result<std::shared_ptr<TcpConnectionSniffer>> NewTcpConnectionSniffer(
      const std::string& device, const std::string& binding, int32_t bufferLen, int32_t snaplen, int32_t timeoutMs,
      bool supportIPv6, bool captureResponses, uint8_t subsample, SynSink synSink, TcpConnectionHandlerFactory factory);
  static Result<std::shared_ptr<TcpConnectionSniffer>> NewTcpDumpSniffer(const std::string& path,
                                                                         const std::string& binding, bool supportIPv6,
                                                                         bool captureResponses, uint8_t subsample,
                                                                         SynSink synSink,
                                                                         TcpConnectionHandlerFactory factory);

  Error setup(const std::string& binding, bool supportIPv6, TcpConnectionHandlerFactory factory, uint8_t subsample,
              bool captureResponses, const std::string& device);
  void SetSyncMode(CapSyncMode m) { syncMode_ = m; }
  // Workers that process asynchronous connections (0: one per processor). Called before Run.
  void SetAsyncWorkers(unsigned n) { asyncWorkersWanted_ = n; }
  void ReportIncompletePayload(bool b) { reportIncompletePayload_ = b; }
  // Runs the capture until the loop ends, then closes every connection and the handle.
  void Run(int64_t maxConnections);
  Result<capture::Stat> GetPacketStats();
  // The capture's statistics when Run closed the handle; for a capture file only the frames read (Captured).
  // None before Run has ended.
  std::optional<capture::Stat> FinalPacketStats() const;
  static void MetricAgentConninfoHint(const MetricAgentData& d);

  EventSink ConnectionEvent;  // may be empty
  const std::string& Device() const { return device_; }
  const std::string& Filter() const { return filter_; }
  int32_t ActiveAsyncConns() const { return activeAsyncConns_.load(); }
  // Worker threads started by the last Run (0 in synchronous mode): the agent's threads for connections,
  // however many connections there are.
  unsigned AsyncWorkers() const { return asyncWorkers_.load(); }
  // Packets that reached a connection whose own task had just failed, and were dropped with it.
  uint64_t DroppedAfterFailure() const { return droppedAfterFailure_.load(std::memory_order_relaxed); }

 private:
  friend void nukeAllSniffers();
  TcpConnectionSniffer() = default;

  void onPacket(capture::TcpPacket& packet);
  void closeConnection(const std::shared_ptr<tcpConnection>& c);
  // One side's FIN (or a reset) after its payload was handed over; closes the connection when it is over.
  void endOfStream(tcpConnection& conn, bool fromClient, bool reset);
  // The table, through a small cache of recently used records in front of the hash map (sniffer lock held).
  tcpConnection* findConnection(uint64_t key);
  // Takes a record out of the table (and the cache); the caller keeps what is returned.
  std::shared_ptr<tcpConnection> eraseConnection(
      std::unordered_map<uint64_t, std::shared_ptr<tcpConnection>>::iterator it);
  void clearConnections();
  void lruConnection(uint64_t key, std::unique_lock<std::mutex>& lock);
  void setAsyncMode(tcpConnection& c);
  // A worker's step for one piece of work of an asynchronous connection.
  void processWork(ConnectionWork& w);
  // The end of an asynchronous connection, on its worker: hands over what is buffered and releases it.
  void finishAsync(tcpConnection& c);
  // Closes every connection left at the end of Run and lets the workers drain their queues.
  void closeAllAndDrain();
  void sendEvent(ConnectionState s);

  std::unordered_map<uint64_t, std::shared_ptr<tcpConnection>> connections_;
  // Most packets belong to one of a few busy connections: a direct-mapped cache of their records saves the
  // hash map's lookup. An entry goes whenever its record leaves the table (sniffer lock).
  struct RecentConnection {
    uint64_t key = 0;
    tcpConnection* conn = nullptr;
  };
  static constexpr unsigned kRecentBits = 6;
  std::array<RecentConnection, size_t{1} << kRecentBits> recent_{};
  // Records that a connection's worker took out of the table after a failure. The capture task holds a
  // record by plain pointer while it processes a packet (no reference count per packet), so such records
  // are released by the capture task itself, at its next packet or at the end of Run (sniffer lock).
  std::vector<std::shared_ptr<tcpConnection>> retired_;
  std::unique_ptr<List> idleConnByUsage_;
  std::atomic<int32_t> activeAsyncConns_{0};
  std::atomic<uint64_t> droppedAfterFailure_{0};
  std::optional<capture::Stat> finalStats_;     // under the sniffer lock
  std::shared_ptr<ConnectionWorkers> workers_;  // during Run, in asynchronous and automatic modes
  unsigned asyncWorkersWanted_ = 0;
  std::atomic<unsigned> asyncWorkers_{0};
  bool closing_ = false;  // Run is closing its connections: hints make no new records (sniffer lock)
  TcpConnectionHandlerFactory handlerFactory_;
  std::shared_ptr<capture::TcpPacketGenerator> handle_;
  bool supportIPv6_ = false;
  std::string bindingsRaw_;
  std::vector<capture::TcpEndpoint> bindings_;
  std::vector<uint64_t> bindingKeys_;
  std::string device_;
  std::string filter_;
  SynSink synResponse_;
  bool reportIncompletePayload_ = false;
  CapSyncMode syncMode_ = kCapSync;
  bool captureResponses_ = true;
};

// Asks the capture loop of every registered sniffer to stop.
void nukeAllSniffers();

}  // namespace qm::tcp
