// qm-decode segments FILE: one line per TCP segment the decoder accepts, in file order.
#include <fmt/format.h>

#include <cstdio>

#include "capture/pcap.h"
#include "qm-decode/modes.h"

namespace qm::decode {

// Each accepted segment becomes one line of text in a memory buffer, written out in large pieces.
// Both a wrong argument count and a failed open throw UsageError before anything is printed.
int Segments(const std::vector<std::string>& args) {
  const ParsedArgs parsed = ParseArgs(args, {});
  if (parsed.positional.size() != 1) throw UsageError{"segments takes one FILE"};
  const std::string& file = parsed.positional[0];
  auto opened = capture::Pcap::OpenOffline(file);
  if (!opened.Ok()) throw UsageError{fmt::format("cannot read {}: {}", file, opened.Err().Message())};
  capture::Pcap& pcap = **opened;
  fmt::memory_buffer out;
  pcap.LoopWithCallbackAllocless(-1, [&](capture::TcpPacket& p) {
    // Microseconds are padded to six digits, so 42 µs after second 7 prints as 7.000042.
    fmt::format_to(std::back_inserter(out), "{}.{:06d} {} {} {} {} 0x{:03x} {}\n", p.TimestampSec, p.TimestampUsec,
                   p.GetSrc(), p.GetDst(), p.Seq, p.AckSeq, p.Flags, p.Payload.size());
    // Written out once past 65536 bytes, which bounds memory on a large capture.
    if (out.size() > 1 << 16) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
    return false;
  });
  // Whatever the last flush left, possibly nothing.
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace qm::decode
