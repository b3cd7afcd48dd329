/*
 * Strips MySQL's compressed framing, a 7-byte header before each plain or zlib body, and gives
 * back the packet bytes inside. ExtractCompressedPacket tries everything buffered in a TcpReader
 * at once and moves the caller's reader only on full success. UnwrapCompressed takes the whole
 * frames from a byte vector and leaves an unfinished tail for the next call. Both inflate a zlib
 * body with a fresh BufferedReader, in a single Read that must yield the length the header
 * declares.
 */
#include "mysql/compressed.h"

#include <fmt/format.h>
#include <zlib.h>

namespace qm::mysql {

std::atomic<bool> CompressionSupport{true};

// Borrows its input: `in` is a view, so the compressed bytes must outlive the reader.
struct BufferedReader::Impl {
  std::span<const uint8_t> in;
  size_t bytesAvail = 0;
  size_t bufIx = 0;
  z_stream strm{};
  Error err;
  bool ended = false;

  // Close, a failed Read and the destructor can all arrive here; `ended` lets inflateEnd run only
  // once.
  void End() {
    if (!ended) {
      inflateEnd(&strm);
      ended = true;
    }
  }
};

Result<std::unique_ptr<BufferedReader>> BufferedReader::NewPreBufferedReader(std::span<const uint8_t> in) {
  std::unique_ptr<BufferedReader> r(new BufferedReader());
  r->impl_ = std::make_unique<Impl>();
  Impl& m = *r->impl_;
  m.in = in;
  m.strm.zalloc = Z_NULL;
  m.strm.zfree = Z_NULL;
  m.strm.opaque = Z_NULL;
  m.strm.next_in = Z_NULL;
  m.strm.avail_in = 0;
  // 15 is zlib's largest window; adding 32 makes inflate detect a zlib or gzip header by itself.
  const int rc = inflateInit2(&m.strm, 15 + 32);
  if (rc != Z_OK) {
    m.ended = true;
    return Error(fmt::format("cgzip: failed to initialize inflate ({}): {}", rc, m.strm.msg ? m.strm.msg : ""));
  }
  m.bytesAvail = in.size() - m.bufIx;
  m.strm.next_in = m.bytesAvail ? const_cast<Bytef*>(in.data() + m.bufIx) : Z_NULL;
  m.strm.avail_in = static_cast<uInt>(m.bytesAvail);
  return r;
}

BufferedReader::~BufferedReader() {
  if (impl_) impl_->End();
}

std::pair<size_t, Error> BufferedReader::Read(std::span<uint8_t> out) {
  Impl& m = *impl_;
  if (m.err) return {0, m.err};
  if (out.empty()) return {0, Error()};
  m.strm.next_out = out.data();
  m.strm.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&m.strm, Z_NO_FLUSH);
  if (rc == Z_NEED_DICT) rc = Z_DATA_ERROR;
  if (rc == Z_DATA_ERROR || rc == Z_MEM_ERROR) {
    m.err = Error(fmt::format("cgzip: failed to inflate ({}): {}", rc, m.strm.msg ? m.strm.msg : ""));
    m.End();
    return {0, m.err};
  }
  const size_t have = out.size() - m.strm.avail_out;
  // bytesAvail still holds avail_in from before the call, so the difference is what inflate
  // consumed: 100 before and 40 after moves bufIx by 60.
  m.bufIx += m.bytesAvail - m.strm.avail_in;
  m.bytesAvail = m.in.size() - m.bufIx;
  // End of file can come together with data, once the input is used up; callers therefore accept
  // it and judge by the count.
  if (have > 0) return {have, m.bufIx == m.in.size() ? Error::Eof() : Error()};
  return {0, Error::Eof()};
}

Error BufferedReader::Close() {
  Impl& m = *impl_;
  if (m.err.Ok()) {
    m.End();
    // Storing Eof makes a later Read return it instead of touching the released stream, and lets a
    // second Close succeed.
    m.err = Error::Eof();
    return {};
  }
  if (m.err.IsEof()) return {};
  return m.err;
}

// Returns both lengths with the reader just past the header, {0, 0} for bytes that are not such a
// frame, or {0, 0xFFFFFF} when more bytes are needed. The fourth byte, the sequence number, is not
// checked.
ZHeader ExtractZPacketHdr(tcp::TcpReader& r) {
  const tcp::Offset saved = r.Save();
  uint8_t h[7];
  if (r.Read(h).second) return {0, 0xFFFFFF};
  const uint32_t c = uint32_t(h[0]) | (uint32_t(h[1]) << 8) | (uint32_t(h[2]) << 16);
  if (c == 0 || c > 0xFFFFF8) {
    r.Load(saved);
    return {0, 0};
  }
  // Only 0 means "carried as it is": any other length announces a zlib stream, also one no smaller than
  // the bytes it holds (a client that compresses every packet sends short ones that do not shrink).
  const uint32_t u = uint32_t(h[4]) | (uint32_t(h[5]) << 8) | (uint32_t(h[6]) << 16);
  if (u == 0) return {c, 0};
  uint8_t z[2];
  if (r.Peek(z).second) {
    r.Load(saved);
    return {0, 0xFFFFFF};
  }
  // A zlib header read as a big-endian number is a multiple of 31: 0x789C is 30876 = 31 * 996.
  if (z[0] == 0x78 && (0x7800 + z[1]) % 31 == 0) return {c, u};
  r.Load(saved);
  return {0, 0};
}

// Inflated bytes one attempt may hold: compressed framing can declare 16 MB per packet from a few bytes of
// input, so a hostile stream could otherwise make every attempt allocate without bound.
constexpr uint64_t kMaxInflatedPerAttempt = 64ull << 20;

ZResult ExtractCompressedPacket(tcp::TcpReader& caller) {
  tcp::TcpReader copy = caller;
  uint64_t inflated = 0;
  std::unique_ptr<DerivedReader> result;
  // Set only by a successful inflate, since a frame carried as it is proves nothing; from then on
  // running short reports ZReaderPartial instead of ZReaderNeedMore.
  bool confirmed = false;
  uint64_t remaining = copy.RemainingBytes();
  for (;;) {
    if (remaining <= 7) {
      if (!result) return {nullptr, ZReaderNeedMore};
      if (remaining == 0) {
        caller = copy;
        return {std::move(result), ZReaderOK};
      }
      return {nullptr, confirmed ? ZReaderPartial : ZReaderNeedMore};
    }
    const ZHeader hdr = ExtractZPacketHdr(copy);
    if (hdr.compressed == 0) {
      if (confirmed) return {nullptr, ZReaderPartial};
      if (hdr.uncompressed == 0) return {nullptr, ZReaderNotCompressed};
      return {nullptr, ZReaderNeedMore};
    }
    remaining -= 7;
    if (remaining < hdr.compressed) return {nullptr, confirmed ? ZReaderPartial : ZReaderNeedMore};
    // Counted from the declared lengths, before the frame's buffers are allocated: four frames of
    // 0xFFFFFF bytes fit under the limit, a fifth does not.
    inflated += hdr.uncompressed ? hdr.uncompressed : hdr.compressed;
    if (inflated > kMaxInflatedPerAttempt) return {nullptr, confirmed ? ZReaderPartial : ZReaderNeedMore};
    std::vector<uint8_t> payload(hdr.compressed);
    if (copy.Read(payload).second) return {nullptr, ZReaderReadFailed};
    remaining -= hdr.compressed;
    std::vector<uint8_t> content;
    if (hdr.uncompressed != 0) {
      auto br = BufferedReader::NewPreBufferedReader(payload);
      if (!br.Ok()) return {nullptr, ZReaderNotCompressed};
      content.resize(hdr.uncompressed);
      auto [n, err] = (*br)->Read(content);
      (void)(*br)->Close();
      if ((err && !err.IsEof()) || n != hdr.uncompressed) return {nullptr, ZReaderNotCompressed};
      confirmed = true;
    } else {
      content = std::move(payload);
    }
    if (!result) {
      result = std::make_unique<DerivedReader>();
      result->stream = std::make_unique<tcp::TcpStream>();
      result->reader = std::make_unique<tcp::TcpReader>(*result->stream);
    }
    result->reader->AppendData(std::move(content));
  }
}

// Returns kUnwrapped once at least one frame was taken. With 30 bytes whose first frame has c = 10
// and u = 0, 17 are consumed and 10 appended to out; if the next frame declares c = 20, the other
// 13 stay in carry. `inflated` is set but never cleared.
ZUnwrap UnwrapCompressed(std::vector<uint8_t>& carry, std::vector<uint8_t>& out, bool& inflated) {
  size_t at = 0;
  ZUnwrap result = ZUnwrap::kNeedMore;
  while (carry.size() - at >= 7) {
    const uint8_t* h = carry.data() + at;
    const uint32_t c = uint32_t(h[0]) | (uint32_t(h[1]) << 8) | (uint32_t(h[2]) << 16);
    const uint32_t u = uint32_t(h[4]) | (uint32_t(h[5]) << 8) | (uint32_t(h[6]) << 16);
    if (c == 0 || c > 0xFFFFF8) {
      // A bad frame behind good ones does not spoil this call; it stays at the front of carry,
      // where the next call meets it at 0 and reports kNotCompressed.
      result = at == 0 ? ZUnwrap::kNotCompressed : result;
      break;
    }
    if (carry.size() - at - 7 < c) {
      // Not whole yet; the zlib header can already be checked.
      if (u != 0 && carry.size() - at >= 9 && (h[7] != 0x78 || (0x7800 + h[8]) % 31 != 0) && at == 0) {
        result = ZUnwrap::kNotCompressed;
      }
      break;
    }
    const std::span<const uint8_t> payload(h + 7, c);
    if (u == 0) {
      out.insert(out.end(), payload.begin(), payload.end());
    } else {
      if (payload.size() < 2 || payload[0] != 0x78 || (0x7800 + payload[1]) % 31 != 0) {
        result = at == 0 ? ZUnwrap::kNotCompressed : result;
        break;
      }
      auto br = BufferedReader::NewPreBufferedReader(payload);
      if (!br.Ok()) {
        result = at == 0 ? ZUnwrap::kNotCompressed : result;
        break;
      }
      const size_t base = out.size();
      out.resize(base + u);
      auto [n, err] = (*br)->Read(std::span<uint8_t>(out.data() + base, u));
      (void)(*br)->Close();
      if ((err && !err.IsEof()) || n != u) {
        out.resize(base);
        result = at == 0 ? ZUnwrap::kNotCompressed : result;
        break;
      }
      inflated = true;
    }
    at += 7 + size_t(c);
    result = ZUnwrap::kUnwrapped;
  }
  // Erased once after the loop, because h and payload point into carry while frames are read.
  carry.erase(carry.begin(), carry.begin() + static_cast<ptrdiff_t>(at));
  return result;
}

}  // namespace qm::mysql
