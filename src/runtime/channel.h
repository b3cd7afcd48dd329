// A bounded first-in-first-out queue between tasks. Send waits while the queue is full; TrySend does not.
// Receive waits for an element and returns none once the queue is closed and drained. Capacity 0 makes a
// rendezvous: Send returns when a receiver has taken the element. Exactly one party closes a queue.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace qm {

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // False when the queue was closed (the element is dropped).
  bool Send(T v) {
    std::unique_lock<std::mutex> lk(mu_);
    // A rendezvous queue holds at most the one element being handed over.
    const size_t room = capacity_ == 0 ? 1 : capacity_;
    notFull_.wait(lk, [&] { return closed_ || items_.size() < room; });
    if (closed_) return false;
    items_.push_back(std::move(v));
    const uint64_t ticket = ++sent_;
    notEmpty_.notify_one();
    if (capacity_ == 0) {
      taken_.wait(lk, [&] { return closed_ || received_ >= ticket; });
    }
    return true;
  }

  // False when the queue is full or closed.
  bool TrySend(T v) {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    ++sent_;
    notEmpty_.notify_one();
    return true;
  }

  std::optional<T> Receive() {
    std::unique_lock<std::mutex> lk(mu_);
    notEmpty_.wait(lk, [&] { return closed_ || !items_.empty(); });
    return takeLocked();
  }

  // Waits until the deadline at most; none when it passes, or when the queue is closed and drained.
  template <typename Clock, typename Duration>
  std::optional<T> ReceiveUntil(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock<std::mutex> lk(mu_);
    notEmpty_.wait_until(lk, deadline, [&] { return closed_ || !items_.empty(); });
    return takeLocked();
  }

  std::optional<T> TryReceive() {
    std::lock_guard<std::mutex> lk(mu_);
    return takeLocked();
  }

  void Close() {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
    taken_.notify_all();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }
  // True once closed and drained.
  bool Done() const {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_ && items_.empty();
  }
  size_t Size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> takeLocked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    ++received_;
    notFull_.notify_one();
    taken_.notify_all();
    return v;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_, taken_;
  std::deque<T> items_;
  uint64_t sent_ = 0, received_ = 0;
  bool closed_ = false;
};

}  // namespace qm
