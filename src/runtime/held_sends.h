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
#pragma once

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
  if (!h.items.empty()) (void)h.to->SendMany(h.items);  // a closed queue drops them, as Send would
  h.to.reset();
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
  held_detail::Held<T>& h = held_detail::HeldOf<T>();
  if (!h.registered) {
    held_detail::Register(&held_detail::Flush<T>);
    h.registered = true;
  }
  if (h.to != to) {
    held_detail::Flush<T>();
    h.to = to;
  }
  h.items.push_back(std::move(v));
  if (h.items.size() >= kHeldBlock) held_detail::Flush<T>();
  return true;
}

}  // namespace qm
