// Builders of MySQL protocol bytes for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tcp/stream.h"

namespace qm::testing {

using Bytes = std::vector<uint8_t>;

Bytes B(std::string_view s);
Bytes Cat(std::initializer_list<Bytes> parts);
// One packet: 3-byte little-endian length, sequence id, payload.
Bytes Pkt(const Bytes& payload, uint8_t seq = 0);
Bytes Le16(uint16_t v);
Bytes Le32(uint32_t v);

Bytes OkPayload(uint64_t rows, uint16_t status, uint16_t warnings, std::string_view info = "");
Bytes ErrPayload(uint16_t code, std::string_view state, std::string_view message);
Bytes EofPayload(uint16_t warnings, uint16_t status);
Bytes GreetingV10(uint32_t connectionId);
// A protocol-4.1 handshake response with secure authentication (20 bytes).
Bytes HandshakeResponse41(std::string_view user, std::string_view db, uint32_t extraFlags = 0);
// A result set: column count, definitions, EOF, rows, EOF.
// Sequence ids count from firstSeq; with deprecateEof the definitions are not followed by an EOF and the rows
// end in an OK packet with a 0xFE header.
Bytes ResultSet(int columns, int rows, uint16_t finalWarnings = 0, uint16_t finalStatus = 0, uint8_t firstSeq = 1,
                bool deprecateEof = false);
// The sequence id that follows the packets in b (which must be whole packets).
uint8_t NextSeq(const Bytes& b);
// A compressed packet around the given bytes (zlib), or carried as it is with deflate false.
Bytes Compressed(const Bytes& content, bool deflate = true, uint8_t seq = 0);
// A COM_QUERY packet whose zlib stream (as Compressed makes it) is exactly as long as the packet itself, so
// that a compressed packet around it declares equal lengths; empty if the library never gives that.
Bytes QueryDeflatingToItsOwnSize();

// The server port of a capture file: the destination of its first SYN.
uint16_t ServerPortOf(const std::string& path);

// A stream of one segment holding the chunks as packets in sequence.
tcp::TcpStream StreamOf(const std::vector<Bytes>& chunks, uint32_t ack = 1);

}  // namespace qm::testing
