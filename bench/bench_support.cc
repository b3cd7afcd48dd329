#include "bench_support.h"

#include <pcap/pcap.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace qm::bench {

std::string BigCapture(const std::string& fixture, size_t frames) {
  std::string name = std::filesystem::path(fixture).stem().string();
  std::string path =
      (std::filesystem::temp_directory_path() / ("qm-bench-" + name + "-" + std::to_string(frames) + ".pcap"))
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
  std::string tmp = path + ".tmp";
  pcap_dumper_t* d = pcap_dump_open(dead, tmp.c_str());
  if (!d || src.empty()) throw std::runtime_error("cannot write " + tmp);
  long base = src.front().first.ts.tv_sec;
  for (size_t i = 0; i < frames; i++) {
    auto [hdr, bytes] = src[i % src.size()];
    hdr.ts.tv_sec = base + static_cast<long>(i / src.size());
    pcap_dump(reinterpret_cast<u_char*>(d), &hdr, bytes.data());
  }
  pcap_dump_close(d);
  pcap_close(dead);
  pcap_close(in);
  std::filesystem::rename(tmp, path);
  return path;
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
  std::map<std::string, double> times;
};
}  // namespace

int RunWithRatios(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& ratios) {
  benchmark::Initialize(&argc, argv);
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const auto& [name, floor] : ratios) {
    auto a = reporter.times.find(name), f = reporter.times.find(floor);
    if (a == reporter.times.end() || f == reporter.times.end() || f->second <= 0) continue;
    std::printf("ratio %s / %s = %.2f\n", name.c_str(), floor.c_str(), a->second / f->second);
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace qm::bench
