// Reads arbitrary bytes as a capture file (classic pcap in either byte order and time resolution, pcapng, or
// anything else) through the capture handle, mapped or as a stream, with and without a filter, and decodes
// every frame it hands over into packets, as a capture-file run of the agent does.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "capture/pcap.h"
#include "log/log.h"
#include "platform/files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm;
  static const std::string path = [] {
    log::SetLevel(log::kDisabled);
    Result<std::string> p = platform::MakeTempFile("qm-capture-fuzz.");
    if (!p.Ok()) std::abort();
    return *p;
  }();
  if (size < 1) return 0;
  const uint8_t knobs = data[0];
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 1 && std::fwrite(data + 1, 1, size - 1, f) != size - 1) std::abort();
    std::fclose(f);
  }
  const auto access = (knobs & 1) ? capture::FileAccess::kStream : capture::FileAccess::kMapped;
  Result<std::unique_ptr<capture::Pcap>> opened = capture::Pcap::OpenOffline(path, access);
  if (!opened.Ok()) return 0;
  capture::Pcap& pcap = **opened;
  if (knobs & 2) (void)pcap.Setfilter("tcp port 3306");
  size_t bytes = 0;
  if (knobs & 4) {
    for (int i = 0; i < 100000; i++) {
      auto [p, status] = pcap.NextEx2();
      if (status < 0) break;
      bytes += p.Payload.size();
    }
  } else {
    pcap.LoopWithCallbackAllocless(-1, [&](capture::TcpPacket& p) {
      bytes += p.Payload.size();
      return false;
    });
  }
  if (bytes > size) std::abort();  // a payload is part of a frame of the file
  return 0;
}
