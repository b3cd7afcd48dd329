// Decoding throughput of a capture file through the allocation-free loop, beside the physical floor: a
// plain library loop with an empty callback over the same file.
#include "bench_support.h"
#include "capture/pcap.h"

namespace {

constexpr size_t kFrames = 400000;

const std::string& File() {
  static const std::string path = qm::bench::BigCapture(QM_TEST_DATA "/text_session.pcap", kFrames);
  return path;
}

void BM_PlainPcapLoop(benchmark::State& state) { qm::bench::PlainPcapLoop(state, File(), kFrames); }
BENCHMARK(BM_PlainPcapLoop)->Unit(benchmark::kMillisecond);

void BM_DecodeAllocless(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto pcap = std::move(qm::capture::Pcap::OpenOffline(File())).Value();
    pcap->LoopWithCallbackAllocless(-1, [&](qm::capture::TcpPacket& p) {
      bytes += p.Payload.size();
      return false;
    });
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_DecodeAllocless)->Unit(benchmark::kMillisecond);

void BM_DecodeAllocating(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto pcap = std::move(qm::capture::Pcap::OpenOffline(File())).Value();
    pcap->LoopWithCallback(-1, [&](std::unique_ptr<qm::capture::TcpPacket> p) {
      bytes += p->Payload.size();
      return false;
    });
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_DecodeAllocating)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qm::bench::RunWithRatios(
      argc, argv, {{"BM_DecodeAllocless", "BM_PlainPcapLoop"}, {"BM_DecodeAllocating", "BM_PlainPcapLoop"}});
}
