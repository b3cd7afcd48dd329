// Sends held back to the end of a batch of work.
//
// A task that works through its input in batches (the capture task: the packets of one capture buffer; a
// connection worker: one batch of work) can pass what it makes to another task's queue in blocks: one lock
// and at most one wake-up per block instead of per element, and a consumer that is woken less often takes
// less of the producer's processor. Sends are held back only while a HoldSends scope is open on the
// sending thread, never more than kHeldBlock of them, and in order: the end of the outermost scope (or
// FlushHeldSends) sends what the thread holds. Anywhere else SendOrHold is a plain Send.
//
// Holding is for queues whose consumer waits on nothing but that queue: a consumer that waited for held
// elements while the producer waited on it would wait for ever.
//
// TrySendOrHold is the same for a producer that must never wait (a live capture, whose kernel buffer
// would overflow instead): what finds the queue full when it is sent is dropped and counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "runtime/channel.h"

namespace qm {

// The most elements a thread holds for one queue before it sends them.
inline constexpr size_t kHeldBlock = 64;

namespace held_detail {
int& Depth();
// Registers the flush of one element type's held sends on this thread (once per type and thread).
void Register(void (*flush)());
void FlushAll();

template <typename T>
struct Held {
  std::shared_ptr<Channel<T>> to;
  std::atomic<uint64_t>* dropped = nullptr;  // set: sent without waiting, what finds no room counted here
  std::vector<T> items;
  bool registered = false;
};

template <typename T>
Held<T>& HeldOf() {
  thread_local Held<T> h;
  return h;
}

template <typename T>
void Flush() {
  Held<T>& h = HeldOf<T>();
  if (!h.items.empty()) {
    if (!h.dropped) {
      (void)h.to->SendMany(h.items);  // a closed queue drops them, as Send would
    } else if (const size_t lost = h.to->TrySendMany(h.items)) {
      h.dropped->fetch_add(lost, std::memory_order_relaxed);
    }
  }
  h.to.reset();
  h.dropped = nullptr;
}

template <typename T>
void Hold(const std::shared_ptr<Channel<T>>& to, T v, std::atomic<uint64_t>* dropped) {
  Held<T>& h = HeldOf<T>();
  if (!h.registered) {
    Register(&Flush<T>);
    h.registered = true;
  }
  if (h.to != to || h.dropped != dropped) {
    Flush<T>();
    h.to = to;
    h.dropped = dropped;
  }
  h.items.push_back(std::move(v));
  if (h.items.size() >= kHeldBlock) Flush<T>();
}
}  // namespace held_detail

// Holds this thread's sends from its construction to its destruction, which sends them. Scopes nest: only
// the outermost one sends.
class HoldSends {
 public:
  HoldSends() { ++held_detail::Depth(); }
  ~HoldSends() {
    if (--held_detail::Depth() == 0) held_detail::FlushAll();
  }
  HoldSends(const HoldSends&) = delete;
  HoldSends& operator=(const HoldSends&) = delete;
};

// Sends everything this thread holds, in order (the end of a batch inside a longer scope).
inline void FlushHeldSends() { held_detail::FlushAll(); }

// Send, or, under a HoldSends scope, hold v for to. A held element is sent before any later one, also one
// for another queue of the same type. Returns false only when v was sent at once to a closed queue.
template <typename T>
bool SendOrHold(const std::shared_ptr<Channel<T>>& to, T v) {
  if (held_detail::Depth() == 0) return to->Send(std::move(v));
  held_detail::Hold(to, std::move(v), nullptr);
  return true;
}

// SendOrHold that never waits: an element that finds the queue full when it is sent (at once, or with the
// block it was held in) is dropped and added to dropped. A closed queue drops it uncounted.
template <typename T>
void TrySendOrHold(const std::shared_ptr<Channel<T>>& to, T v, std::atomic<uint64_t>& dropped) {
  if (held_detail::Depth() == 0) {
    std::vector<T> one;
    one.push_back(std::move(v));
    if (to->TrySendMany(one) > 0) dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  held_detail::Hold(to, std::move(v), &dropped);
}

}  // namespace qm
