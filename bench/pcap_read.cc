// The physical floor of a capture-file pipeline: the capture library reads every record of the file and
// hands it to an empty callback. bench/measure-pipeline.sh times this beside the agent's own pipeline over
// the same file; the packet and byte counts keep the loop from being optimised away and show the file size.
//   pcap_read [--buffer BYTES] FILE
// Plain, the library opens the file itself (a stream with the C library's default buffer). With --buffer
// the file is opened as the agent opens capture files, read through a buffer of that size.
#include <pcap/pcap.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/files.h"

namespace {

struct Totals {
  uint64_t packets = 0;
  uint64_t bytes = 0;
};

void Count(u_char* user, const pcap_pkthdr* h, const u_char*) {
  auto* t = reinterpret_cast<Totals*>(user);
  t->packets++;
  t->bytes += h->caplen;
}

int Usage() {
  std::fprintf(stderr, "usage: pcap_read [--buffer BYTES] FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  size_t buffer = 0;
  int at = 1;
  if (argc == 4 && std::strcmp(argv[1], "--buffer") == 0) {
    buffer = std::strtoull(argv[2], nullptr, 10);
    if (buffer == 0) return Usage();
    at = 3;
  } else if (argc != 2) {
    return Usage();
  }
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = nullptr;
  qm::platform::SequentialFile file;
  if (buffer == 0) {
    p = pcap_open_offline(argv[at], err);
  } else if (auto f = qm::platform::OpenSequential(argv[at], buffer); !f.Ok()) {
    std::snprintf(err, sizeof err, "%s", f.Err().Message().c_str());
  } else {
    file = std::move(*f);
    p = pcap_fopen_offline(file.stream, err);
    if (p == nullptr) qm::platform::CloseSequential(file);
  }
  if (p == nullptr) {
    std::fprintf(stderr, "pcap_read: %s\n", err);
    return 2;
  }
  Totals t;
  const int st = pcap_loop(p, -1, Count, reinterpret_cast<u_char*>(&t));
  if (st == PCAP_ERROR) std::fprintf(stderr, "pcap_read: %s\n", pcap_geterr(p));
  pcap_close(p);
  if (st == PCAP_ERROR) return 2;
  std::printf("packets %llu bytes %llu\n", static_cast<unsigned long long>(t.packets),
              static_cast<unsigned long long>(t.bytes));
  return 0;
}
