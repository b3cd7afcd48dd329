// The threads that process connections off the capture task. A thread per connection does not scale (a
// busy server has thousands of client connections, most of them idle), so a fixed set of workers shares
// the connections: each connection is pinned to one worker by a hash of its key, which keeps its packets
// in capture order on one thread, and the capture task hands packets over through a per-worker queue that
// the worker empties a whole batch at a time (one wake-up per batch, not per packet).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/packet.h"

namespace qm::tcp {

struct tcpConnection;

// One piece of work for a connection's worker: a packet that owns its payload, or "stop" (the connection
// ends: hand over what is buffered and release it).
struct ConnectionWork {
  std::shared_ptr<tcpConnection> conn;
  capture::TcpPacket packet;
  bool stop = false;
};

// A bounded queue from one producer (the capture task) to one worker. Put waits while the queue holds
// too many items or too many payload bytes; the worker takes everything queued at once. The producer
// hands work over in batches (PutAll) and wakes the worker only when it sleeps, so that a worker that
// keeps up is woken once per buffer of captured packets, not per packet.
class WorkBatchQueue {
 public:
  WorkBatchQueue(size_t maxItems, size_t maxBytes) : maxItems_(maxItems), maxBytes_(maxBytes) {}

  // False when the queue is closed (the work is dropped). An empty queue always accepts one item, so a
  // single packet larger than the byte bound still passes.
  bool Put(ConnectionWork&& w);
  // Puts a whole batch (emptied) under one lock and wakes the worker; waits while it does not fit, unless
  // the queue is empty. False when the queue is closed (the batch is dropped).
  bool PutAll(std::vector<ConnectionWork>& batch);
  // Waits for work and moves all of it into out (which must be empty); false once closed and drained.
  bool TakeAll(std::vector<ConnectionWork>& out);
  void Close();

 private:
  static size_t Weight(const ConnectionWork& w) { return sizeof(ConnectionWork) + w.packet.Payload.size(); }

  const size_t maxItems_;
  const size_t maxBytes_;
  std::mutex mu_;
  std::condition_variable workReady_, roomReady_;
  std::vector<ConnectionWork> items_;
  size_t bytes_ = 0;
  bool closed_ = false;
  bool workerWaiting_ = false;
  bool producerWaiting_ = false;
};

// The fixed pool. Process is called on a worker for every item, in the order the items were put for that
// worker; it must not throw (the sniffer catches a handler's failure per connection).
class ConnectionWorkers {
 public:
  using Process = std::function<void(ConnectionWork&)>;

  // Bounds per worker queue: enough to ride out a burst while a worker is busy, small enough that the
  // copies waiting for a worker stay a few megabytes.
  static constexpr size_t kQueueItems = 8192;
  static constexpr size_t kQueueBytes = 16u << 20;

  // Starts `count` workers (0: one per processor).
  ConnectionWorkers(unsigned count, Process process, size_t maxItems = kQueueItems, size_t maxBytes = kQueueBytes);
  // Closes the queues and joins the workers, unless Detach was called.
  ~ConnectionWorkers();
  ConnectionWorkers(const ConnectionWorkers&) = delete;
  ConnectionWorkers& operator=(const ConnectionWorkers&) = delete;

  unsigned Count() const { return static_cast<unsigned>(threads_.size()); }
  // The worker of a connection key: the same key always maps to the same worker.
  unsigned WorkerOf(uint64_t key) const;
  // Gathers work for the connection's worker on the producer's side; Flush hands each worker its share
  // under one lock with one wake-up (a full share is handed over at once). For one producer (the capture
  // task): work put for one key reaches the worker in the order it was put.
  void PutDeferred(uint64_t key, ConnectionWork&& w);
  // Returns the number of items dropped because the pool was already closed.
  size_t Flush();
  // PutDeferred and Flush in one step.
  size_t Put(uint64_t key, ConnectionWork&& w) {
    PutDeferred(key, std::move(w));
    return Flush();
  }
  // No more work: what was gathered is handed over, every worker handles what is queued, then ends.
  void Close();
  // Work gathered on the producer's side before a hand-over.
  static constexpr size_t kGatherItems = 256;
  // Waits for the workers to end.
  void Join();
  // Leaves workers that are still busy to finish on their own (they keep what they use alive).
  void Detach();

 private:
  std::vector<std::shared_ptr<WorkBatchQueue>> queues_;
  std::vector<std::vector<ConnectionWork>> gathered_;  // per worker, not yet handed over (producer only)
  std::vector<std::thread> threads_;
};

}  // namespace qm::tcp
