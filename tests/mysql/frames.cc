/*
 * Builds MySQL protocol bytes from small parts and turns them into TCP segments for the decoder.
 * The payload builders return a message body without a header; Pkt puts the length and sequence id
 * in front, while ResultSet returns whole packets. Finished packets can then be wrapped by
 * Compressed or passed to StreamOf. No state is kept between calls, so callers keep sequence ids
 * in step themselves.
 */
#include "mysql/frames.h"

#include <zlib.h>

#include <memory>

#include "capture/pcap.h"

namespace qm::testing {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// In the lists passed here {10} is one byte of value 10, while Bytes(10, 0) is ten zero bytes;
// mixing them up shifts the fields that follow.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Pkt(const Bytes& payload, uint8_t seq) {
  const uint32_t n = static_cast<uint32_t>(payload.size());
  return Cat({{uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), seq}, payload});
}

Bytes Le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// The row count is written as a single byte, which is a valid length-encoded integer only up to
// 250.
Bytes OkPayload(uint64_t rows, uint16_t status, uint16_t warnings, std::string_view info) {
  return Cat({{0x00, uint8_t(rows), 0x00}, Le16(status), Le16(warnings), B(info)});
}

Bytes ErrPayload(uint16_t code, std::string_view state, std::string_view message) {
  Bytes out = Cat({{0xFF}, Le16(code)});
  if (!state.empty()) out = Cat({out, {'#'}, B(state)});
  return Cat({out, B(message)});
}

Bytes EofPayload(uint16_t warnings, uint16_t status) { return Cat({{0xFE}, Le16(warnings), Le16(status)}); }

// The scramble is split, 8 bytes before the flags and 12 near the end, and the 21 counts its
// closing zero too. Bit 0 of the low flags 0xF7FE is clear, which marks a MariaDB server.
Bytes GreetingV10(uint32_t connectionId) {
  return Cat({{10},
              B("10.11.0-MariaDB"),
              {0},
              Le32(connectionId),
              B("12345678"),
              {0},
              Le16(0xF7FE),
              {33},
              Le16(2),
              Le16(0x81FF),
              {21},
              Bytes(10, 0),
              B("123456789012"),
              {0},
              B("mysql_native_password"),
              {0}});
}

// extraFlags only sets bits: the caller must append the fields they announce. A non-empty db sets
// its own flag, so that flag and its field stay together.
Bytes HandshakeResponse41(std::string_view user, std::string_view db, uint32_t extraFlags) {
  uint32_t flags = 0x0200 | 0x8000 | extraFlags;
  if (!db.empty()) flags |= 0x0008;
  Bytes out = Cat({Le32(flags), Le32(16777216), {33}, Bytes(23, 0), B(user), {0}, {20}, Bytes(20, 0xAB)});
  if (!db.empty()) out = Cat({out, B(db), {0}});
  return out;
}

// With 2 columns, 3 rows and firstSeq 1, the count has id 1, the definitions 2 and 3, the EOF 4,
// the rows 5 to 7 and the last EOF 8. With deprecateEof the rows are 4 to 6 and the closing OK is
// 7.
Bytes ResultSet(int columns, int rows, uint16_t finalWarnings, uint16_t finalStatus, uint8_t firstSeq,
                bool deprecateEof) {
  uint8_t seq = firstSeq;
  Bytes out = Pkt({uint8_t(columns)}, seq++);
  for (int c = 0; c < columns; c++) {
    out = Cat({out, Pkt(Cat({{3},
                             B("def"),
                             {0},
                             {0},
                             {1},
                             B("c"),
                             {1},
                             B("c"),
                             {0x0c},
                             Le16(33),
                             Le32(11),
                             {3},
                             Le16(0),
                             {0},
                             Le16(0)}),
                        seq++)});
  }
  if (!deprecateEof) out = Cat({out, Pkt(EofPayload(0, 2), seq++)});
  // Taking r % 10 keeps the value one digit long, as its length byte 1 says: row 12 holds "2".
  for (int r = 0; r < rows; r++) out = Cat({out, Pkt(Cat({{1}, B(std::to_string(r % 10))}), seq++)});
  if (deprecateEof) {
    Bytes ok = OkPayload(0, finalStatus, finalWarnings);
    ok[0] = 0xFE;
    return Cat({out, Pkt(ok, seq++)});
  }
  return Cat({out, Pkt(EofPayload(finalWarnings, finalStatus), seq++)});
}

uint8_t NextSeq(const Bytes& b) {
  uint8_t seq = 0;
  for (size_t at = 0; at + 4 <= b.size();) {
    const size_t len = b[at] | (b[at + 1] << 8) | (b[at + 2] << 16);
    seq = static_cast<uint8_t>(b[at + 3] + 1);
    at += 4 + len;
  }
  return seq;
}

Bytes Compressed(const Bytes& content, bool deflate, uint8_t seq) {
  Bytes payload = content;
  uint32_t u = 0;
  if (deflate) {
    uLongf n = compressBound(content.size());
    payload.resize(n);
    // n goes in as the buffer's capacity and comes back as the stream's length, hence the second
    // resize. Without deflate u stays 0, which tells the reader that the content is not
    // compressed.
    compress(payload.data(), &n, content.data(), content.size());
    payload.resize(n);
    u = static_cast<uint32_t>(content.size());
  }
  const uint32_t c = static_cast<uint32_t>(payload.size());
  return Cat(
      {{uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), seq, uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16)}, payload});
}

Bytes QueryDeflatingToItsOwnSize() {
  // Letters that do not repeat cost about a byte each; a run of one letter costs next to nothing. A few
  // hard letters and a run of the right length give a stream of the packet's own length.
  const std::string hard = "qzjvkwpxbyfmgtrhcndlsueoaiQZJVKWPXBY";
  for (size_t run = 0; run < 200; run++) {
    const Bytes q = Pkt(Cat({{0x03}, B("SELECT '" + hard + std::string(run, 'a') + "'")}));
    uLongf n = compressBound(q.size());
    Bytes z(n);
    // The same call as in Compressed, so the length measured here holds there too.
    compress(z.data(), &n, q.data(), q.size());
    if (n == q.size()) return q;
  }
  return {};
}

uint16_t ServerPortOf(const std::string& path) {
  auto p = std::move(capture::Pcap::OpenOffline(path)).Value();
  uint16_t port = 0;
  p->LoopWithCallbackAllocless(-1, [&](capture::TcpPacket& pk) {
    // Comparing for equality leaves out the SYN-ACK, whose destination is the client's port. A
    // capture without a plain SYN gives 0.
    if (pk.Flags == capture::kFlagSYN) port = pk.Dest;
    return port != 0;
  });
  return port;
}

tcp::TcpStream StreamOf(const std::vector<Bytes>& chunks, uint32_t ack) {
  tcp::TcpStream s;
  uint32_t seq = 1000;
  for (const Bytes& c : chunks) {
    capture::TcpPacket p;
    p.Seq = seq;
    p.AckSeq = ack;
    p.TimestampSec = 1700000000;
    p.AdoptPayload(std::make_shared<const std::vector<uint8_t>>(c));
    // Chunks of 5 and 3 bytes start at 1000 and 1005, so the segments join without a gap.
    seq += static_cast<uint32_t>(c.size());
    s.packets.push_back(p);
  }
  return s;
}

}  // namespace qm::testing
