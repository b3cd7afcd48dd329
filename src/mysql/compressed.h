// The compressed protocol: compressed packets (7-byte header, zlib payload) carry pieces of the ordinary
// packet stream. The bytes captured so far in one direction are unwrapped into a derived stream that the
// packet reader then reads as if it had come from the wire.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "runtime/error.h"
#include "tcp/stream.h"

namespace qm::mysql {

using statusZReader = uint8_t;
inline constexpr statusZReader ZReaderOK = 0;
inline constexpr statusZReader ZReaderNeedMore = 1;
inline constexpr statusZReader ZReaderPartial = 2;
inline constexpr statusZReader ZReaderNotCompressed = 3;
inline constexpr statusZReader ZReaderReadFailed = 4;

// Whether connections are tested for compressed framing (start-up setting).
extern std::atomic<bool> CompressionSupport;

struct ZHeader {
  uint32_t compressed = 0;
  uint32_t uncompressed = 0;
};
// (0, 0): not compressed framing; (0, 0xFFFFFF): incomplete. The cursor moves only past a valid header.
ZHeader ExtractZPacketHdr(tcp::TcpReader& r);

// A reader over a derived stream; it owns that stream.
struct DerivedReader {
  std::unique_ptr<tcp::TcpStream> stream;
  std::unique_ptr<tcp::TcpReader> reader;
};
struct ZResult {
  std::unique_ptr<DerivedReader> reader;  // set only with ZReaderOK
  statusZReader status = ZReaderNeedMore;
};
ZResult ExtractCompressedPacket(tcp::TcpReader& r);

// Unwraps the whole compressed packets at the front of `carry`, appending their content to `out` and
// erasing them from `carry`; a packet not yet whole stays. `inflated` is set once a packet was inflated.
enum class ZUnwrap : uint8_t {
  kUnwrapped,      // at least one packet was unwrapped
  kNeedMore,       // no whole packet yet
  kNotCompressed,  // the bytes at the front are not compressed framing, or did not inflate
};
ZUnwrap UnwrapCompressed(std::vector<uint8_t>& carry, std::vector<uint8_t>& out, bool& inflated);

// Inflates one zlib stream held whole in memory.
class BufferedReader {
 public:
  static Result<std::unique_ptr<BufferedReader>> NewPreBufferedReader(std::span<const uint8_t> in);
  ~BufferedReader();
  std::pair<size_t, Error> Read(std::span<uint8_t> out);
  Error Close();

 private:
  BufferedReader() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::mysql
