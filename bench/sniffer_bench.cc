// Packets per second through the connection sniffer (capture, direction, connection table, ordering) with a
// handler that uses every byte at once, beside the plain read of the same file as the floor.
#include "bench_support.h"
#include "log/log.h"
#include "tcp/sniffer.h"

namespace {

constexpr size_t kFrames = 400000;

const std::string& Fixture() {
  static const std::string f = QM_TEST_DATA "/text_session.pcap";
  return f;
}
uint16_t Port() {
  static const uint16_t p = qm::bench::ServerPort(Fixture());
  return p;
}
// Built on first use, then shared. The plain loop is registered first, so in a full run the file
// is there before Sniff asks for it inside its timed loop.
const std::string& File() {
  static const std::string path = qm::bench::BigCapture(Fixture(), kFrames, Port());
  return path;
}

// Both data callbacks return without touching the reader, so no protocol decoding is counted in
// the sniffer's time.
class NullHandler : public qm::tcp::TcpConnectionHandler {
 public:
  void OnClear() override {}
  void OnConninfo(const qm::MetricAgentData&) override {}
  bool OnRequest(std::chrono::nanoseconds, qm::tcp::TcpReader&) override { return true; }
  bool OnResponse(std::chrono::nanoseconds, qm::tcp::TcpReader&) override { return true; }
};

void BM_PlainPcapLoop(benchmark::State& state) { qm::bench::PlainPcapLoop(state, File(), kFrames); }
BENCHMARK(BM_PlainPcapLoop)->Unit(benchmark::kMillisecond);

void Sniff(benchmark::State& state, qm::tcp::CapSyncMode mode) {
  qm::log::SetLevel(qm::log::kWarn);
  // BigCapture moves the client ports and leaves the server's alone, so this one binding fits
  // every repetition.
  const std::string binding = "127.0.0.1:" + std::to_string(Port());
  for (auto _ : state) {
    // Each iteration makes a new sniffer to read the file from its start, and sets the mode before
    // Run. The set-up is part of the measured time, as opening the file is in the floor.
    auto s = qm::tcp::TcpConnectionSniffer::NewTcpDumpSniffer(File(), binding, false, true, 0, nullptr,
                                                              [] { return std::make_unique<NullHandler>(); });
    (*s)->SetSyncMode(mode);
    (*s)->Run(4096);
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
void BM_SnifferSync(benchmark::State& state) { Sniff(state, qm::tcp::kCapSync); }
BENCHMARK(BM_SnifferSync)->Unit(benchmark::kMillisecond);
void BM_SnifferAuto(benchmark::State& state) { Sniff(state, qm::tcp::kCapAuto); }
BENCHMARK(BM_SnifferAuto)->Unit(benchmark::kMillisecond);

}  // namespace

// Both sides of each pair use milliseconds and the same file, so a ratio of 3.00 means the sniffer
// takes three times as long as the bare read.
int main(int argc, char** argv) {
  return qm::bench::RunWithRatios(argc, argv,
                                  {{"BM_SnifferSync", "BM_PlainPcapLoop"}, {"BM_SnifferAuto", "BM_PlainPcapLoop"}});
}
