/*
 * Turns a small recorded capture into a large one, times a bare read of it as the floor, and
 * prints benchmark times as ratios to such floors. A caller may take the port from ServerPort,
 * pass it to BigCapture, and give the resulting path and frame count to PlainPcapLoop.
 * RunWithRatios then runs the registered benchmarks and divides the times its reporter has kept.
 */
#include "bench_support.h"

#include <pcap/pcap.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace qm::bench {

namespace {
uint16_t Get16(const u_char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void Put16(u_char* p, uint16_t v) {
  p[0] = static_cast<u_char>(v >> 8);
  p[1] = static_cast<u_char>(v);
}
// Offset of the TCP header in an Ethernet/IPv4 frame, or 0.
size_t TcpOffset(const std::vector<u_char>& f) {
  if (f.size() < 34 || Get16(&f[12]) != 0x0800 || f[23] != 6) return 0;
  // The low nibble counts 32-bit words: a first byte of 0x45 gives 14 + 5 * 4 = 34.
  size_t off = 14 + size_t(f[14] & 0x0f) * 4;
  return f.size() >= off + 20 ? off : 0;
}
}  // namespace

uint16_t ServerPort(const std::string& fixture) {
  char err[PCAP_ERRBUF_SIZE] = {};
  pcap_t* in = pcap_open_offline(fixture.c_str(), err);
  if (!in) throw std::runtime_error(err);
  pcap_pkthdr* h;
  const u_char* b;
  uint16_t port = 0;
  while (port == 0 && pcap_next_ex(in, &h, &b) == 1) {
    std::vector<u_char> f(b, b + h->caplen);
    size_t t = TcpOffset(f);
    // SYN without ACK is the client's opening segment, so its destination is the server's port;
    // with no such frame the result stays 0.
    if (t && (f[t + 13] & 0x12) == 0x02) port = Get16(&f[t + 2]);
  }
  pcap_close(in);
  return port;
}

std::string BigCapture(const std::string& fixture, size_t frames, uint16_t serverPort) {
  std::string name = std::filesystem::path(fixture).stem().string();
  std::string path = (std::filesystem::temp_directory_path() /
                      ("qm-bench-" + name + "-" + std::to_string(frames) + "-" + std::to_string(serverPort) + ".pcap"))
                         .string();
  if (std::filesystem::exists(path)) return path;
  char err[PCAP_ERRBUF_SIZE] = {};
  pcap_t* in = pcap_open_offline(fixture.c_str(), err);
  if (!in) throw std::runtime_error(err);
  std::vector<std::pair<pcap_pkthdr, std::vector<u_char>>> src;
  pcap_pkthdr* h;
  const u_char* b;
  while (pcap_next_ex(in, &h, &b) == 1) src.emplace_back(*h, std::vector<u_char>(b, b + h->caplen));
  pcap_t* dead = pcap_open_dead(pcap_datalink(in), 262144);
  // Written under another name and renamed at the end, because the check above takes any file
  // under the final name as complete.
  std::string tmp = path + ".tmp";
  pcap_dumper_t* d = pcap_dump_open(dead, tmp.c_str());
  // An empty source would make the modulo below divide by zero.
  if (!d || src.empty()) throw std::runtime_error("cannot write " + tmp);
  long base = src.front().first.ts.tv_sec;
  for (size_t i = 0; i < frames; i++) {
    auto [hdr, bytes] = src[i % src.size()];
    const size_t rep = i / src.size();
    hdr.ts.tv_sec = base + static_cast<long>(rep);
    if (size_t t = serverPort ? TcpOffset(bytes) : 0; t) {
      const size_t client = Get16(&bytes[t]) == serverPort ? t + 2 : t;
      // Both directions of a connection get the same new port, within 1024 to 61023. A client port
      // of 50000 becomes 51024 in repetition 0 and 51031 in repetition 1.
      Put16(&bytes[client], static_cast<uint16_t>(1024 + (Get16(&bytes[client]) + rep * 7) % 60000));
    }
    pcap_dump(reinterpret_cast<u_char*>(d), &hdr, bytes.data());
  }
  pcap_dump_close(d);
  pcap_close(dead);
  pcap_close(in);
  std::filesystem::rename(tmp, path);
  return path;
}

void PlainPcapLoop(benchmark::State& state, const std::string& file, size_t frames) {
  for (auto _ : state) {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(file.c_str(), err);
    pcap_loop(
        p, -1, [](u_char*, const pcap_pkthdr*, const u_char*) {}, nullptr);
    pcap_close(p);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(frames));
}

namespace {
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        times[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Time per iteration by benchmark name, in that benchmark's own unit, so both sides of a ratio
  // must be registered with the same unit.
  std::map<std::string, double> times;
};
}  // namespace

int RunWithRatios(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& ratios) {
  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& [name, floor] : ratios) {
    auto a = reporter.times.find(name), f = reporter.times.find(floor);
    // A pair is skipped when a filter left out either side.
    if (a == reporter.times.end() || f == reporter.times.end() || f->second <= 0) continue;
    std::printf("ratio %s / %s = %.2f\n", name.c_str(), floor.c_str(), a->second / f->second);
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace qm::bench
