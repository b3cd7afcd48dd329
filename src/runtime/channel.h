// A bounded first-in-first-out queue between tasks. Send waits while the queue is full; TrySend does not.
// Receive waits for an element and returns none once the queue is closed and drained. Capacity 0 makes a
// rendezvous: Send returns when a receiver has taken the element. Exactly one party closes a queue.
//
// Hand-offs are batched. Waking a thread costs far more than moving an element (a system call on each side
// and a context switch), and a consumer that is faster than its producer would otherwise be woken once per
// element. So a party that finds nothing to do first naps for a short, bounded time (kNap), during which it
// is woken only once a batch has piled up (a batch of elements for a receiver, a batch of free slots for a
// sender); only when the nap ends with still nothing to do does it sleep until the very next element (or
// free slot) wakes it. A busy stream is thus handed over in blocks of up to a batch, an element waits at
// most kNap longer than before, and a quiet queue costs one nap per lull. Queues too small to batch
// (capacity under 2 * 4) and rendezvous queues hand over element by element as before.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace qm {

template <typename T>
class Channel {
 public:
  // The longest an element may wait in a queue for its batch to fill before its receiver is woken. Every
  // nap that ends with less than a batch is a wake-up of its own, and under live traffic of a few thousand
  // statements a second putting threads to sleep and waking them was the largest part of the agent's
  // processor time; ten milliseconds instead of one halved the agent's wake-ups. What the queues carry is
  // counted per second, so ten milliseconds more on an element's way cost nothing.
  static constexpr std::chrono::microseconds kNap{10000};
  // The largest batch: bounds the elements a receiver takes in one go and the memory touched between two
  // wake-ups.
  static constexpr size_t kMaxBatch = 64;

  explicit Channel(size_t capacity) : capacity_(capacity), batch_(BatchFor(capacity)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // False when the queue was closed (the element is dropped).
  bool Send(T v) {
    std::unique_lock<std::mutex> lk(mu_);
    // A rendezvous queue holds at most the one element being handed over.
    if (items_.size() >= room()) waitForRoom(lk);
    if (closed_) return false;
    items_.push_back(std::move(v));
    const uint64_t ticket = ++sent_;
    wakeReceivers();
    if (capacity_ == 0) {
      taken_.wait(lk, [&] { return closed_ || received_ >= ticket; });
    }
    return true;
  }

  // Sends the elements in order as Send would one by one, but under one lock and with at most one wake-up
  // per stretch of free room, and empties items. False when the queue was closed (the elements not queued
  // by then are dropped).
  bool SendMany(std::vector<T>& items) {
    bool open = true;
    if (capacity_ == 0) {  // a rendezvous hands over one element at a time
      for (T& v : items) {
        if (!(open = Send(std::move(v)))) break;
      }
      items.clear();
      return open;
    }
    std::unique_lock<std::mutex> lk(mu_);
    for (size_t i = 0; i < items.size();) {
      if (items_.size() >= capacity_) waitForRoom(lk);
      if (closed_) {
        open = false;
        break;
      }
      for (; i < items.size() && items_.size() < capacity_; i++) {
        items_.push_back(std::move(items[i]));
        ++sent_;
      }
      wakeReceivers();
    }
    items.clear();
    return open;
  }

  // Queues the elements in order as far as there is room, without waiting, under one lock and with at most
  // one wake-up, and empties items. Returns how many found no room and were dropped; a closed queue drops
  // them all, as Send would, and counts none.
  size_t TrySendMany(std::vector<T>& items) {
    std::lock_guard<std::mutex> lk(mu_);
    size_t lost = 0;
    if (!closed_) {
      const size_t room = capacity_ - std::min(capacity_, items_.size());
      const size_t n = std::min(room, items.size());
      for (size_t i = 0; i < n; i++) items_.push_back(std::move(items[i]));
      sent_ += n;
      if (n > 0) wakeReceivers();
      lost = items.size() - n;
    }
    items.clear();
    return lost;
  }

  // False when the queue is full or closed.
  bool TrySend(T v) {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    ++sent_;
    wakeReceivers();
    return true;
  }

  std::optional<T> Receive() {
    std::unique_lock<std::mutex> lk(mu_);
    if (items_.empty()) waitForElements(lk, std::chrono::steady_clock::time_point::max());
    return takeLocked();
  }

  // Waits until the deadline at most; none when it passes, or when the queue is closed and drained.
  template <typename Clock, typename Duration>
  std::optional<T> ReceiveUntil(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock<std::mutex> lk(mu_);
    if (items_.empty()) waitForElements(lk, ToSteady(deadline));
    return takeLocked();
  }

  std::optional<T> TryReceive() {
    std::lock_guard<std::mutex> lk(mu_);
    return takeLocked();
  }

  // Waits as Receive does, then moves up to max elements (at least one) to the end of out, in order, under
  // one lock. Returns how many were moved: 0 once the queue is closed and drained.
  size_t ReceiveMany(std::vector<T>& out, size_t max) {
    std::unique_lock<std::mutex> lk(mu_);
    if (items_.empty()) waitForElements(lk, std::chrono::steady_clock::time_point::max());
    return takeManyLocked(out, max);
  }

  // ReceiveMany that waits until the deadline at most: 0 when it passes with nothing queued, or when the
  // queue is closed and drained (Done tells the two apart).
  template <typename Clock, typename Duration>
  size_t ReceiveManyUntil(std::vector<T>& out, size_t max, std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock<std::mutex> lk(mu_);
    if (items_.empty()) waitForElements(lk, ToSteady(deadline));
    return takeManyLocked(out, max);
  }

  void Close() {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    notEmpty_.Wake();
    batchReady_.Wake();
    notFull_.Wake();
    roomReady_.Wake();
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
  // The elements the queue has accepted since it was made (the count its senders would otherwise keep
  // themselves, each with an atomic per element).
  uint64_t Accepted() const {
    std::lock_guard<std::mutex> lk(mu_);
    return sent_;
  }

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;

  static constexpr size_t BatchFor(size_t capacity) {
    const size_t b = std::min(kMaxBatch, capacity / 4);
    return b >= 2 ? b : 0;
  }

  template <typename Clock, typename Duration>
  static SteadyTime ToSteady(std::chrono::time_point<Clock, Duration> t) {
    if constexpr (std::is_same_v<Clock, std::chrono::steady_clock>) {
      return std::chrono::time_point_cast<std::chrono::steady_clock::duration>(t);
    } else {
      const auto left = t - Clock::now();
      if (left <= Duration::zero()) return std::chrono::steady_clock::now();
      return std::chrono::steady_clock::now() + std::chrono::ceil<std::chrono::steady_clock::duration>(left);
    }
  }

  size_t room() const { return capacity_ == 0 ? 1 : capacity_; }

  // Threads waiting on one condition. Each wait registers under the current epoch; a wake-up wakes every
  // registered thread and starts a new epoch, so that further elements do not signal threads already woken
  // (a signal to a thread that has not run yet still costs a system call).
  struct Waiters {
    std::condition_variable cv;
    uint32_t count = 0;
    uint64_t epoch = 0;

    // One wait (lock held) until notified or the deadline passes; the caller checks its condition again.
    void WaitOnce(std::unique_lock<std::mutex>& lk, SteadyTime deadline) {
      const uint64_t mine = epoch;
      count++;
      if (deadline == SteadyTime::max()) {
        cv.wait(lk);
      } else {
        cv.wait_until(lk, deadline);
      }
      if (epoch == mine) count--;  // not woken by Wake: still registered
    }
    void Wake() {
      if (count == 0) return;
      count = 0;
      epoch++;
      cv.notify_all();
    }
  };

  // Waits (lock held) until an element is queued, the queue is closed, or the deadline passes.
  void waitForElements(std::unique_lock<std::mutex>& lk, SteadyTime deadline) {
    if (batch_ != 0) {
      const SteadyTime napEnd = std::min(deadline, std::chrono::steady_clock::now() + kNap);
      while (!closed_ && items_.size() < batch_ && std::chrono::steady_clock::now() < napEnd) {
        batchReady_.WaitOnce(lk, napEnd);
      }
    }
    while (!closed_ && items_.empty()) {
      if (deadline != SteadyTime::max() && std::chrono::steady_clock::now() >= deadline) return;
      notEmpty_.WaitOnce(lk, deadline);
    }
  }

  // Waits (lock held) until the queue has room or is closed.
  void waitForRoom(std::unique_lock<std::mutex>& lk) {
    if (batch_ != 0) {
      const SteadyTime napEnd = std::chrono::steady_clock::now() + kNap;
      while (!closed_ && items_.size() + batch_ > capacity_ && std::chrono::steady_clock::now() < napEnd) {
        roomReady_.WaitOnce(lk, napEnd);
      }
    }
    while (!closed_ && items_.size() >= room()) notFull_.WaitOnce(lk, SteadyTime::max());
  }

  // After an element was queued: a sleeping receiver wakes at once, napping ones once a batch is ready.
  void wakeReceivers() {
    notEmpty_.Wake();
    if (items_.size() >= batch_) batchReady_.Wake();
  }

  // After n elements were taken: a sleeping sender wakes at once, napping ones once a batch of room is free.
  void tookLocked(size_t n) {
    received_ += n;
    notFull_.Wake();
    if (items_.size() + batch_ <= capacity_) roomReady_.Wake();
    if (capacity_ == 0) taken_.notify_all();
  }

  std::optional<T> takeLocked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    tookLocked(1);
    return v;
  }

  size_t takeManyLocked(std::vector<T>& out, size_t max) {
    const size_t n = std::min(max, items_.size());
    for (size_t i = 0; i < n; i++) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    if (n > 0) tookLocked(n);
    return n;
  }

  const size_t capacity_;
  const size_t batch_;  // 0: no batching
  mutable std::mutex mu_;
  // Receivers sleeping until any element / napping until a batch; senders likewise for free slots.
  Waiters notEmpty_, batchReady_, notFull_, roomReady_;
  std::condition_variable taken_;
  std::deque<T> items_;
  uint64_t sent_ = 0, received_ = 0;
  bool closed_ = false;
};

}  // namespace qm
