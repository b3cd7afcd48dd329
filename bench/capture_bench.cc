// Decoding throughput of a capture file through the allocation-free loop, beside the physical floor: a
// plain library loop with an empty callback over the same file. And a sniffer's filter over the frames of
// a recording held in memory: the library's filter machine alone, and the native judge in front of it.
#include <pcap/pcap.h>

#include "bench_support.h"
#include "capture/endpoint_filter.h"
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

struct HeldFrame {
  pcap_pkthdr h;
  std::vector<unsigned char> bytes;
};

// The frames of the recording (its server is 127.0.0.1:45659), and the sniffer's filter for it compiled.
struct FilterSetup {
  std::vector<HeldFrame> frames;
  qm::capture::CaptureFilter filter =
      qm::capture::CaptureFilter::For({{*qm::platform::ParseIP("127.0.0.1"), 45659}}, 0);
  bpf_program prog{};
  FilterSetup() {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(QM_TEST_DATA "/text_session.pcap", err);
    pcap_pkthdr* h;
    const unsigned char* b;
    while (pcap_next_ex(p, &h, &b) == 1) frames.push_back({*h, std::vector<unsigned char>(b, b + h->caplen)});
    pcap_compile(p, &prog, filter.text.c_str(), 1, PCAP_NETMASK_UNKNOWN);
    pcap_close(p);
  }
};

const FilterSetup& Filter() {
  static const FilterSetup s;
  return s;
}

void BM_FilterLibrary(benchmark::State& state) {
  const FilterSetup& s = Filter();
  size_t passed = 0;
  for (auto _ : state) {
    for (const HeldFrame& f : s.frames) passed += pcap_offline_filter(&s.prog, &f.h, f.bytes.data()) != 0;
  }
  benchmark::DoNotOptimize(passed);
  state.SetItemsProcessed(state.iterations() * s.frames.size());
}
BENCHMARK(BM_FilterLibrary);

void BM_FilterJudged(benchmark::State& state) {
  const FilterSetup& s = Filter();
  size_t passed = 0;
  for (auto _ : state) {
    for (const HeldFrame& f : s.frames) {
      const auto v = s.filter.shortcut.Judge(qm::capture::kLinkEthernet, f.h.caplen, f.bytes.data());
      passed += v == qm::capture::FrameVerdict::kMatch ||
                (v == qm::capture::FrameVerdict::kUnknown && pcap_offline_filter(&s.prog, &f.h, f.bytes.data()));
    }
  }
  benchmark::DoNotOptimize(passed);
  state.SetItemsProcessed(state.iterations() * s.frames.size());
}
BENCHMARK(BM_FilterJudged);

}  // namespace

int main(int argc, char** argv) {
  return qm::bench::RunWithRatios(argc, argv,
                                  {{"BM_DecodeAllocless", "BM_PlainPcapLoop"},
                                   {"BM_DecodeAllocating", "BM_PlainPcapLoop"},
                                   {"BM_FilterJudged", "BM_FilterLibrary"}});
}
