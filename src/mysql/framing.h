// Packet framing of one direction: turns the captured bytes, offered piece by piece, into whole MySQL
// packets in order. A packet that lies inside one captured segment is handed over as a view of it; only a
// packet that spans segments, or that continues over 0xFFFFFF-byte packets, is copied, and then only up to
// a limit the decoder sets for what it will look at (the rest is counted and skipped), so memory stays
// bounded however large a statement or a row is.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "mysql/payload.h"

namespace qm::mysql {

inline constexpr uint32_t kMaxPacketLength = 0xFFFFFF;     // a packet of this length continues in the next one
inline constexpr uint32_t kMaxHeaderLength = 0xFFFFFC;     // the largest length a rebuilt header carries
inline constexpr size_t kRetainedBufferBytes = 64 * 1024;  // copy buffer a direction keeps between packets

struct FramedPacket {
  std::span<const uint8_t> wire;      // a 4-byte header and the kept payload, contiguous
  std::span<const uint8_t> payload;   // the kept payload (all of it unless truncated)
  uint64_t length = 0;                // the whole logical payload length
  uint8_t seq = 0;                    // sequence id of its first packet
  uint8_t lastSeq = 0;                // sequence id of its last packet (after 0xFFFFFF continuations)
  bool truncated = false;             // only the leading part was kept (large packet, or its end was lost)
  std::chrono::nanoseconds start{0};  // capture time of the segment holding its first byte
  std::chrono::nanoseconds end{0};    // capture time of the segment completing it
};

// Counts the result-set rows that lie whole at the front of `data`: packets whose sequence ids follow on
// from lastSeq and that are neither a terminator nor an error. A terminator starts with 0xFE: an EOF is
// shorter than 9 bytes, and under CLIENT_DEPRECATE_EOF (endsWithOk) the closing OK is any 0xFE packet below
// 0xFFFFFF bytes (a row can start with 0xFE only when its first value is 16 MB or more). It stops before
// the first packet that needs a closer look (a terminator, an error, a sequence break, a packet continued
// past 0xFFFFFF bytes, or one not complete in `data`) and returns the bytes it took; lastSeq and rows are
// advanced over the rows taken.
inline size_t CountWholeRows(std::span<const uint8_t> data, bool endsWithOk, uint8_t& lastSeq, uint64_t& rows) {
  const uint8_t* const begin = data.data();
  const uint8_t* p = begin;
  const uint8_t* const end = begin + data.size();
  uint8_t seq = lastSeq;
  uint64_t n = 0;
  while (end - p >= 4) {
    const uint32_t len = Le24At(p);
    if (len >= kMaxPacketLength || static_cast<size_t>(end - p - 4) < len) break;
    if (p[3] != static_cast<uint8_t>(seq + 1)) break;
    if (len != 0) {
      const uint8_t first = p[4];
      if (first == 0xFF || (first == 0xFE && (endsWithOk || len < 9))) break;
    }
    seq = p[3];
    n++;
    p += 4 + size_t(len);
  }
  lastSeq = seq;
  rows += n;
  return static_cast<size_t>(p - begin);
}

class PacketFramer {
 public:
  // Bytes of a spanning packet's payload kept for the decoder to read; the rest is skipped.
  void SetKeepLimit(size_t n) { keep_ = n; }

  // Feeds bytes captured at time ts; calls sink(const FramedPacket&) for each packet completed, in order.
  template <typename Sink>
  void Feed(std::span<const uint8_t> data, std::chrono::nanoseconds ts, Sink&& sink) {
    Feed(data, ts, sink, [](std::span<const uint8_t>) -> size_t { return 0; });
  }

  // The same, with a shortcut: at each packet boundary, bulk(std::span<const uint8_t>) may take any number
  // of whole packets at the front of the bytes without their being framed one by one (it returns how many
  // bytes it took). A result set's rows, which are only counted, go this way.
  template <typename Sink, typename Bulk>
  void Feed(std::span<const uint8_t> data, std::chrono::nanoseconds ts, Sink&& sink, Bulk&& bulk) {
    while (!data.empty()) {
      if (!inPacket_) {
        if (hdrHave_ == 0 && !continuing_ && data.size() >= 4) {
          if (const size_t taken = bulk(data); taken != 0) {
            data = data.subspan(taken);
            continue;
          }
          const uint32_t len = Le24At(data.data());
          if (len < kMaxPacketLength && data.size() >= 4 + size_t(len)) {
            FramedPacket p{data.first(4 + len), data.subspan(4, len), len, data[3], data[3], false, ts, ts};
            data = data.subspan(4 + size_t(len));
            sink(static_cast<const FramedPacket&>(p));
            continue;
          }
        }
        const size_t take = std::min<size_t>(4 - hdrHave_, data.size());
        std::copy_n(data.begin(), take, hdr_ + hdrHave_);
        hdrHave_ += take;
        data = data.subspan(take);
        if (hdrHave_ < 4) return;
        hdrHave_ = 0;
        beginPhysical(ts);
        if (need_ != 0) continue;
      } else {
        const size_t n = std::min<size_t>(need_, data.size());
        keepBytes(data.first(n));
        need_ -= n;
        data = data.subspan(n);
        if (need_ != 0) return;
      }
      inPacket_ = false;
      if (physLen_ == kMaxPacketLength) {
        continuing_ = true;
        continue;
      }
      continuing_ = false;
      emit(ts, false, sink);
    }
  }

  // Hands over a packet whose end will not come (its answer has begun, so the bytes were lost), truncated.
  // Returns whether there was one.
  template <typename Sink>
  bool FlushPartial(std::chrono::nanoseconds ts, Sink&& sink) {
    if (!inPacket_ && !continuing_) {
      hdrHave_ = 0;
      return false;
    }
    const uint64_t declared = logicalLen_ + need_;
    inPacket_ = continuing_ = false;
    hdrHave_ = 0;
    need_ = 0;
    logicalLen_ = declared;
    emit(ts, true, sink);
    return true;
  }

  // Drops any partial packet (after a gap: the next bytes start who knows where).
  void Reset() {
    hdrHave_ = 0;
    inPacket_ = continuing_ = false;
    need_ = 0;
    buf_.clear();
  }
  bool Idle() const { return hdrHave_ == 0 && !inPacket_ && !continuing_; }

 private:
  void beginPhysical(std::chrono::nanoseconds ts);
  void keepBytes(std::span<const uint8_t> b);
  template <typename Sink>
  void emit(std::chrono::nanoseconds ts, bool lost, Sink& sink) {
    const uint32_t hdrLen = logicalLen_ > kMaxHeaderLength ? kMaxHeaderLength : static_cast<uint32_t>(logicalLen_);
    buf_[0] = uint8_t(hdrLen);
    buf_[1] = uint8_t(hdrLen >> 8);
    buf_[2] = uint8_t(hdrLen >> 16);
    buf_[3] = seq_;
    FramedPacket p{std::span<const uint8_t>(buf_),
                   std::span<const uint8_t>(buf_).subspan(4),
                   logicalLen_,
                   seq_,
                   lastSeq_,
                   truncated_ || lost,
                   start_,
                   ts};
    sink(static_cast<const FramedPacket&>(p));
    buf_.clear();
    // A connection that once carried a large statement or row does not keep its buffer: thousands of
    // connections each holding up to the keep limit would not stay bounded.
    if (buf_.capacity() > kRetainedBufferBytes) buf_.shrink_to_fit();
  }

  uint8_t hdr_[4] = {};
  size_t hdrHave_ = 0;
  bool inPacket_ = false;    // a header was read; payload bytes are still to come
  bool continuing_ = false;  // the last packet was 0xFFFFFF bytes: the next one continues it
  uint32_t physLen_ = 0;
  uint32_t need_ = 0;
  uint64_t logicalLen_ = 0;
  uint8_t seq_ = 0;
  uint8_t lastSeq_ = 0;
  bool truncated_ = false;
  std::chrono::nanoseconds start_{0};
  size_t keep_ = 1 << 20;
  std::vector<uint8_t> buf_;  // header, then the kept payload
};

}  // namespace qm::mysql
