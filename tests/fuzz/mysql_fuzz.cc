// Feeds arbitrary bytes through packet ordering and the MySQL decoder of one connection, as captured
// segments in both directions, so that hostile traffic meets the same code as real traffic.
#include <cstdint>
#include <memory>
#include <vector>

#include "log/log.h"
#include "mysql/conn_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm;
  static bool init = [] {
    log::SetLevel(log::kDisabled);
    mysql::settings().CaptureQueryFulltext = true;
    return true;
  }();
  (void)init;
  if (size < 1) return 0;
  mysql::CompressionSupport = (data[0] & 1) != 0;
  tcp::streamLengthLimit = 8;
  auto events = std::make_shared<mysql::QueryEventQueue>(1 << 20);
  tcp::tcpConnection conn;
  conn.handler = std::make_unique<mysql::MySQLConnectionState>(events);
  uint32_t seq[2] = {1000, 5000};
  size_t i = 1;
  // Each segment: one control byte (bit 7: from the server; bit 6: SYN; bit 5: keep the previous
  // acknowledgement; low 5 bits + 1: length), then its payload.
  while (i < size) {
    const uint8_t ctl = data[i++];
    const size_t len = std::min<size_t>((ctl & 0x1F) + 1, size - i);
    const bool fromServer = ctl & 0x80;
    capture::TcpPacket p;
    p.IsRequest = !fromServer;
    p.Seq = seq[fromServer];
    p.AckSeq = (ctl & 0x20) ? seq[!fromServer] - 1 : seq[!fromServer];
    p.Flags = (ctl & 0x40) ? capture::kFlagSYN : capture::kFlagACK;
    p.TimestampSec = 1700000000;
    p.TimestampUsec = static_cast<int64_t>(i);
    p.Payload = capture::Bytes(data + i, len);
    seq[fromServer] += static_cast<uint32_t>(len);
    (void)conn.pushPacket(p, false, true);
    i += len;
  }
  conn.pushFIN(false);
  conn.handler->OnClear();
  while (auto e = events->TryReceive()) (void)(*e)->Text();
  return 0;
}
