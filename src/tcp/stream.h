// One direction of a connection as the queued TCP packets that carry it, and the cursor through which a
// protocol decoder reads it. Reads, peeks, searches and skips cross packet boundaries without copying the
// stream, but never cross a point where the stream is not proven contiguous (same acknowledgement number,
// sequence numbers that follow on): a decoder cannot merge two exchanges or read across a gap. A step that
// lacks bytes fails with the end-of-stream error and leaves the position unchanged, to be retried later.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "capture/packet.h"
#include "runtime/error.h"

namespace qm::tcp {

using capture::TcpPacket;

// Sequence numbers are 32-bit and wrap: a follows b when it is less than 2^31 ahead (serial arithmetic).
inline bool SeqAfter(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

struct TcpStream {
  std::vector<TcpPacket> packets;  // in sequence order; a packet kept past its handler call owns its payload
  uint32_t lastAck = 0;
  uint32_t lastSeq = 0;

  // Reassembly in front of the exchange logic: every byte before nextSeq has been accepted (handed over or
  // queued above); segments that arrive ahead of it wait in `pending` (own copies, sorted by sequence)
  // until the hole is filled or known to be lost.
  bool seqKnown = false;
  bool finSeen = false;  // this side has closed; its FIN takes one sequence number after nextSeq
  uint32_t nextSeq = 0;
  std::vector<TcpPacket> pending;

  // Holes as the handler sees them. Once bytes of this direction were handed over, the bytes accepted but
  // never handed over (a hole given up on, an answer to no request seen, an exchange cut short) add up
  // until the next hand-over, whose packet carries them as its Skip. Before the first hand-over there is
  // nothing to follow on from: a connection picked up in the middle starts where its first bytes start.
  bool handedOver = false;
  uint32_t notHanded = 0;
  void RestartHandOver() {
    handedOver = false;
    notHanded = 0;
  }
};

// Empties a queue of packets. A queue that grew for a long message gives its room back, so that the many
// connections that once carried one do not each keep room for hundreds of packets.
inline constexpr size_t kKeptQueueCapacity = 16;
inline void ReleasePackets(std::vector<TcpPacket>& q) {
  if (q.capacity() > kKeptQueueCapacity) {
    std::vector<TcpPacket>().swap(q);
  } else {
    q.clear();
  }
}

struct Offset {
  uint32_t packetIx = 0;
  uint32_t packetOffset = 0;
  void Reset() { packetIx = packetOffset = 0; }
  bool AtStart() const { return packetIx == 0 && packetOffset == 0; }
  friend bool operator==(const Offset&, const Offset&) = default;
};

// A broken reader invariant: a failure of the task that processes the connection.
class InvariantError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

struct PayloadStatsResult {
  uint32_t totalPackets = 0;
  uint32_t readablePackets = 0;
  uint32_t readableBytes = 0;
};

// Packet k+1 continues packet k: same acknowledgement number, and its sequence number follows on.
bool Continues(const TcpPacket& prev, const TcpPacket& next);

class TcpReader {
 public:
  explicit TcpReader(TcpStream& stream) : s_(&stream) {}

  TcpStream& Stream() { return *s_; }

  // Copies buf.size() bytes; all-or-nothing as to the position: on end-of-stream the available bytes are
  // copied and counted but the position stays.
  std::pair<size_t, Error> Read(std::span<uint8_t> buf);
  std::pair<size_t, Error> Peek(std::span<uint8_t> buf);
  Result<uint8_t> ReadByte();
  Result<uint64_t> ReadUnsignedInt_le(uint8_t length);
  Result<std::vector<uint8_t>> ReadBytes(uint8_t delim);
  uint32_t SkipBytes(uint8_t delim);
  // A NUL-terminated field without its terminator; none when not (yet) complete. With allowEOF, the rest of
  // the segment counts as the field when no terminator follows.
  std::optional<std::vector<uint8_t>> ReadCString(bool allowEOF);
  Result<std::vector<uint8_t>> ReadMultiBytes(std::span<const uint8_t> delim);
  Result<std::vector<uint8_t>> ReadMultiBytesStripped(std::span<const uint8_t> delim);
  Error Skip(int64_t n);
  Error CanSkip(int64_t n);
  std::pair<int64_t, Error> Seek(int64_t n, int whence);
  Error CanSeek(int64_t n, int whence);
  uint32_t RemainingBytes() const { return PayloadStats().readableBytes; }
  PayloadStatsResult PayloadStats() const;

  Offset Save() const { return {ix_, offset_}; }
  void Load(Offset o);
  void Clear();
  Offset TrimAndSave();
  std::string GetOrigin() const;
  std::string GetDestination() const;
  void validate() const;
  size_t GetFirstGapOffset() const;
  void AppendData(std::vector<uint8_t> bytes);
  std::string Dump() const { return DumpFromOffset({}, 0, 0); }
  std::string DumpFromOffset(Offset from, int maxPackets, int maxPayload) const;

 private:
  struct Pos {
    uint32_t ix, off;
  };
  // Copies (when buf is set) up to count bytes from start within its segment; returns the count read and
  // the position after them.
  uint32_t tcpRead(uint8_t* buf, Pos start, uint32_t count, Pos& next) const;
  struct Found {
    int64_t distance;  // -1: not in the segment
    uint32_t ix, off;
  };
  Found tcpIndexByteFull(uint8_t delim) const;
  // The byte rel places after (ix, off), walking packet boundaries without checking continuity.
  std::optional<uint8_t> tcpGetByteRel(uint32_t ix, uint32_t off, uint32_t rel) const;

  TcpStream* s_;
  uint32_t ix_ = 0;
  uint32_t offset_ = 0;
};

}  // namespace qm::tcp
