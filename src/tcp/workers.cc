// The fixed pool of connection workers and their batch queues.
#include "tcp/workers.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "platform/process.h"
#include "runtime/held_sends.h"

namespace qm::tcp {

bool WorkBatchQueue::Put(ConnectionWork&& w) {
  const size_t weight = Weight(w);
  std::unique_lock<std::mutex> lk(mu_);
  while (!closed_ && !items_.empty() && (items_.size() >= maxItems_ || bytes_ + weight > maxBytes_)) {
    producerWaiting_ = true;
    roomReady_.wait(lk);
  }
  if (closed_) return false;
  items_.push_back(std::move(w));
  bytes_ += weight;
  if (workerWaiting_) {
    workerWaiting_ = false;
    workReady_.notify_one();
  }
  return true;
}

bool WorkBatchQueue::PutAll(std::vector<ConnectionWork>& batch) {
  size_t weight = 0;
  for (const ConnectionWork& w : batch) weight += Weight(w);
  std::unique_lock<std::mutex> lk(mu_);
  while (!closed_ && !items_.empty() && (items_.size() + batch.size() > maxItems_ || bytes_ + weight > maxBytes_)) {
    if (workerWaiting_) {
      workerWaiting_ = false;
      workReady_.notify_one();
    }
    producerWaiting_ = true;
    roomReady_.wait(lk);
  }
  if (closed_) {
    batch.clear();
    return false;
  }
  if (items_.empty()) {
    items_.swap(batch);  // the producer keeps the worker's last emptied batch: no reallocation
  } else {
    items_.insert(items_.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    batch.clear();
  }
  bytes_ += weight;
  if (workerWaiting_) {
    workerWaiting_ = false;
    workReady_.notify_one();
  }
  return true;
}

bool WorkBatchQueue::TakeAll(std::vector<ConnectionWork>& out) {
  std::unique_lock<std::mutex> lk(mu_);
  while (items_.empty() && !closed_) {
    workerWaiting_ = true;
    workReady_.wait(lk);
  }
  if (items_.empty()) return false;  // closed and drained
  // The emptied batch of the last round goes back to the producer, so neither side reallocates.
  out.swap(items_);
  bytes_ = 0;
  if (producerWaiting_) {
    producerWaiting_ = false;
    roomReady_.notify_all();
  }
  return true;
}

void WorkBatchQueue::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
  workReady_.notify_all();
  roomReady_.notify_all();
}

namespace {

// splitmix64's finaliser: client ports and addresses differ in a few low bits only.
uint64_t Mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

}  // namespace

ConnectionWorkers::ConnectionWorkers(unsigned count, Process process, size_t maxItems, size_t maxBytes) {
  // One worker per processor the agent may run on ("num-procs" limits those).
  if (count == 0) count = static_cast<unsigned>(platform::UsableProcessors());
  auto shared = std::make_shared<Process>(std::move(process));
  for (unsigned i = 0; i < count; i++) queues_.push_back(std::make_shared<WorkBatchQueue>(maxItems, maxBytes));
  gathered_.resize(count);
  for (unsigned i = 0; i < count; i++) {
    threads_.emplace_back([q = queues_[i], shared, i] {
      platform::NameThisThread(fmt::format("conn worker {}", i));
      std::vector<ConnectionWork> batch;
      while (q->TakeAll(batch)) {
        {
          HoldSends hold;  // what the batch produced leaves in blocks, all of it by the end of the batch
          for (ConnectionWork& w : batch) (*shared)(w);
        }
        batch.clear();  // releases the packets' payloads and the connections
      }
    });
  }
}

ConnectionWorkers::~ConnectionWorkers() {
  Close();
  Join();
}

unsigned ConnectionWorkers::WorkerOf(uint64_t key) const { return static_cast<unsigned>(Mix(key) % queues_.size()); }

void ConnectionWorkers::PutDeferred(uint64_t key, ConnectionWork&& w) {
  const unsigned i = WorkerOf(key);
  std::vector<ConnectionWork>& g = gathered_[i];
  g.push_back(std::move(w));
  if (g.size() >= kGatherItems) (void)queues_[i]->PutAll(g);  // only dropped once closed: after Flush
}

size_t ConnectionWorkers::Flush() {
  size_t dropped = 0;
  for (size_t i = 0; i < queues_.size(); i++) {
    if (gathered_[i].empty()) continue;
    const size_t n = gathered_[i].size();
    if (!queues_[i]->PutAll(gathered_[i])) dropped += n;
  }
  return dropped;
}

void ConnectionWorkers::Close() {
  (void)Flush();
  for (auto& q : queues_) q->Close();
}

void ConnectionWorkers::Join() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void ConnectionWorkers::Detach() {
  for (auto& t : threads_) {
    if (t.joinable()) t.detach();
  }
}

}  // namespace qm::tcp
