// The hand-off between two tasks through a queue: elements per second from one producer thread to one
// consumer thread, for the batched queue (element by element and in blocks) and, as the reference, a queue
// that wakes its consumer once per element (how the queue worked before hand-offs were batched). The
// pipeline moves events of a few pointers, so the element is a shared pointer. Run on an otherwise idle
// machine: the figure depends on two free cores.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "runtime/channel.h"

namespace {

using Element = std::shared_ptr<int>;

// The reference: one notification per element, on both sides.
class PerElementQueue {
 public:
  explicit PerElementQueue(size_t capacity) : capacity_(capacity) {}
  bool Send(Element v) {
    std::unique_lock<std::mutex> lk(mu_);
    notFull_.wait(lk, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }
  std::optional<Element> Receive() {
    std::unique_lock<std::mutex> lk(mu_);
    notEmpty_.wait(lk, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    Element v = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return v;
  }
  void Close() {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<Element> items_;
  bool closed_ = false;
};

constexpr int kElements = 200000;

template <typename Queue, typename Consume>
void HandOff(benchmark::State& state, Consume consume) {
  const auto element = std::make_shared<int>(1);
  for (auto _ : state) {
    Queue q(static_cast<size_t>(state.range(0)));
    std::thread consumer([&] { consume(q); });
    for (int i = 0; i < kElements; i++) (void)q.Send(element);
    q.Close();
    consumer.join();
  }
  state.SetItemsProcessed(state.iterations() * kElements);
}

void BM_PerElementWakeUps(benchmark::State& state) {
  HandOff<PerElementQueue>(state, [](PerElementQueue& q) {
    while (auto v = q.Receive()) benchmark::DoNotOptimize(v);
  });
}
BENCHMARK(BM_PerElementWakeUps)->Arg(1)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChannelReceive(benchmark::State& state) {
  HandOff<qm::Channel<Element>>(state, [](qm::Channel<Element>& q) {
    while (auto v = q.Receive()) benchmark::DoNotOptimize(v);
  });
}
BENCHMARK(BM_ChannelReceive)->Arg(1)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChannelReceiveMany(benchmark::State& state) {
  HandOff<qm::Channel<Element>>(state, [](qm::Channel<Element>& q) {
    std::vector<Element> block;
    while (q.ReceiveMany(block, 64) > 0) {
      benchmark::DoNotOptimize(block.data());
      block.clear();
    }
  });
}
BENCHMARK(BM_ChannelReceiveMany)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
