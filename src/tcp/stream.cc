/*
 * Moves a cursor, made of a packet index and a byte offset in that packet, over the queued
 * packets, so that a contiguous run of them reads like one buffer. Reads, peeks and seeks go
 * through tcpRead, which computes the position after the bytes but stores nothing; its caller
 * decides whether to commit it. Delimited reads first measure the distance with tcpIndexByteFull
 * and then read that many bytes. The queue lives in the TcpStream the reader points to, and Clear,
 * TrimAndSave and AppendData change it in place, so packet indexes taken before a trim no longer
 * fit.
 */
#include "tcp/stream.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

namespace qm::tcp {

// The cast keeps the sum in 32 bits, so a run survives the wrap: 5 bytes at Seq 0xFFFFFFFE are
// continued by Seq 3.
bool Continues(const TcpPacket& prev, const TcpPacket& next) {
  return prev.AckSeq == next.AckSeq && static_cast<uint32_t>(prev.Seq + prev.Payload.size()) == next.Seq;
}

// Takes what the first packet still holds, then walks on while packets continue each other. With
// contiguous packets of 5 and 3 bytes, reading 7 from {0,0} ends at {1,2}, while reading 5 ends at
// {0,5}, not {1,0}. Resting at the end of a read packet keeps its sequence and acknowledgement
// numbers at hand to judge whatever is queued next.
uint32_t TcpReader::tcpRead(uint8_t* buf, Pos start, uint32_t count, Pos& next) const {
  const auto& pk = s_->packets;
  const uint32_t n = static_cast<uint32_t>(pk.size());
  next = start;
  uint32_t read = 0;
  if (start.ix >= n) return 0;
  const TcpPacket& first = pk[start.ix];
  const uint32_t len = static_cast<uint32_t>(first.Payload.size());
  // An offset equal to the length is a legal resting place, and reading may go on from it if
  // another packet follows.
  if (start.off >= len && (start.ix == n - 1 || start.off > len)) return 0;
  const uint32_t remaining = len - start.off;
  uint32_t take = std::min(count, remaining);
  if (take > 0) {
    if (buf) {
      std::memcpy(buf, first.Payload.data() + start.off, take);
      buf += take;
    }
    count -= take;
  }
  if (take == remaining && count > 0) {
    next = {start.ix + 1, 0};
  } else {
    next.off += take;
  }
  read += take;
  if (count == 0) return read;
  const uint32_t sig = first.AckSeq;
  bool ran = false;
  // Bytes are still wanted here only after the step to the next packet above, so next.ix is at
  // least 1 and the index before it is valid.
  while (count > 0 && next.ix < n && pk[next.ix].AckSeq == sig && Continues(pk[next.ix - 1], pk[next.ix])) {
    const TcpPacket& p = pk[next.ix];
    take = std::min<uint32_t>(count, static_cast<uint32_t>(p.Payload.size()));
    if (buf && take > 0) {
      std::memcpy(buf, p.Payload.data(), take);
      buf += take;
    }
    count -= take;
    read += take;
    next.off = take;
    next.ix += 1;
    ran = true;
  }
  if (ran) {
    // The loop leaves the index one past the last packet it used, while the offset already belongs
    // to that packet.
    next.ix -= 1;
  } else if (next.off == 0) {
    // The following packet is absent or does not continue this one, so the step into it is taken
    // back to the end of the packet before.
    next = {next.ix - 1, static_cast<uint32_t>(pk[next.ix - 1].Payload.size())};
  }
  return read;
}

std::pair<size_t, Error> TcpReader::Read(std::span<uint8_t> buf) {
  Pos next;
  const uint32_t want = static_cast<uint32_t>(buf.size());
  const uint32_t got = tcpRead(buf.data(), {ix_, offset_}, want, next);
  // Returning before the commit is what lets a decoder retry the same read once more packets are
  // queued.
  if (got < buf.size()) return {got, Error::Eof()};
  ix_ = next.ix, offset_ = next.off;
  return {got, Error()};
}

std::pair<size_t, Error> TcpReader::Peek(std::span<uint8_t> buf) {
  Pos next;
  const uint32_t got = tcpRead(buf.data(), {ix_, offset_}, static_cast<uint32_t>(buf.size()), next);
  if (got < buf.size()) return {got, Error::Eof()};
  return {got, Error()};
}

Result<uint8_t> TcpReader::ReadByte() {
  uint8_t b = 0;
  auto [n, err] = Read({&b, 1});
  if (err) return err;
  return b;
}

// The first byte is the lowest: 34 12 (hex) gives 0x1234. A length above 8 still consumes all its
// bytes, but only the first eight reach the value; length 0 gives 0.
Result<uint64_t> TcpReader::ReadUnsignedInt_le(uint8_t length) {
  uint8_t buf[256];
  auto [n, err] = Read({buf, length});
  if (err) return err;
  uint64_t v = 0;
  for (size_t i = 0; i < length && i < 8; i++) v |= uint64_t(buf[i]) << (8 * i);
  return v;
}

// The distance counts the bytes between the cursor and the hit, without the hit itself, while ix
// and off locate the hit in the queue. From {0,3} in a 5-byte packet, a hit at index 1 of the next
// packet gives distance 2 + 1 = 3 at {1,1}.
TcpReader::Found TcpReader::tcpIndexByteFull(uint8_t delim) const {
  const auto& pk = s_->packets;
  if (ix_ >= pk.size()) return {-1, 0, 0};
  int64_t distance = 0;
  uint32_t i = ix_;
  uint32_t off = offset_;
  const uint32_t sig = pk[ix_].AckSeq;
  for (;;) {
    const TcpPacket& p = pk[i];
    if (off < p.Payload.size()) {
      const void* hit = std::memchr(p.Payload.data() + off, delim, p.Payload.size() - off);
      if (hit) {
        const uint32_t at = static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - p.Payload.data());
        return {distance + (at - off), i, at};
      }
      distance += p.Payload.size() - off;
    }
    if (i + 1 >= pk.size() || pk[i + 1].AckSeq != sig || !Continues(pk[i], pk[i + 1])) return {-1, 0, 0};
    i++;
    off = 0;
  }
}

// The delimiter is part of the result and is consumed, hence the one added to the distance.
Result<std::vector<uint8_t>> TcpReader::ReadBytes(uint8_t delim) {
  Found f = tcpIndexByteFull(delim);
  if (f.distance < 0) return Error::Eof();
  std::vector<uint8_t> out(static_cast<size_t>(f.distance) + 1);
  auto [n, err] = Read(out);
  if (err) return err;
  return out;
}

// Returns the bytes skipped including the delimiter, so 0 can only mean that nothing was skipped.
uint32_t TcpReader::SkipBytes(uint8_t delim) {
  Found f = tcpIndexByteFull(delim);
  if (f.distance < 0) return 0;
  const uint32_t n = static_cast<uint32_t>(f.distance) + 1;
  if (Skip(n)) return 0;
  return n;
}

std::optional<std::vector<uint8_t>> TcpReader::ReadCString(bool allowEOF) {
  Found f = tcpIndexByteFull(0);
  // An empty field still has to consume its terminator, or the next read would start on it.
  if (f.distance == 0) {
    (void)Skip(1);
    return std::vector<uint8_t>{};
  }
  size_t want;
  bool stripTerminator = true;
  if (f.distance < 0) {
    if (!allowEOF) return std::nullopt;
    want = RemainingBytes();
    if (want == 0) return std::vector<uint8_t>{};
    // The bytes up to the end of the segment hold no terminator, so removing the last one would
    // lose data.
    stripTerminator = false;
  } else {
    want = static_cast<size_t>(f.distance) + 1;
  }
  std::vector<uint8_t> out(want);
  auto [n, err] = Read(out);
  if (err) return std::nullopt;
  if (stripTerminator) out.pop_back();
  return out;
}

std::optional<uint8_t> TcpReader::tcpGetByteRel(uint32_t ix, uint32_t off, uint32_t rel) const {
  const auto& pk = s_->packets;
  uint64_t want = uint64_t(off) + rel;
  while (ix < pk.size()) {
    const uint64_t len = pk[ix].Payload.size();
    if (want < len) return pk[ix].Payload[static_cast<size_t>(want)];
    want -= len;
    ix++;
  }
  return std::nullopt;
}

// Finds the first delimiter byte, compares the rest, and on a mismatch resumes one byte after the
// hit, so overlapping candidates are not missed. For delimiter CR LF in "a CR b CR LF", the length
// grows 2, 3, 4, 5, and 5 bytes are returned, delimiter included.
Result<std::vector<uint8_t>> TcpReader::ReadMultiBytes(std::span<const uint8_t> delim) {
  if (delim.empty()) return std::vector<uint8_t>{};
  if (delim.size() == 1) return ReadBytes(delim[0]);
  // Search from a moving start without moving the reader.
  const uint32_t savedIx = ix_, savedOff = offset_;
  size_t resultLen = delim.size();
  for (;;) {
    Found f = tcpIndexByteFull(delim[0]);
    if (f.distance < 0) {
      // The search starts from the cursor members, so they are moved during the loop and each way
      // out of it must restore them.
      ix_ = savedIx, offset_ = savedOff;
      return Error::Eof();
    }
    resultLen += static_cast<size_t>(f.distance);
    bool mismatch = false;
    for (size_t i = 1; i < delim.size(); i++) {
      std::optional<uint8_t> b = tcpGetByteRel(f.ix, f.off, static_cast<uint32_t>(i));
      if (!b) {
        ix_ = savedIx, offset_ = savedOff;
        return Error::Eof();
      }
      if (*b != delim[i]) {
        mismatch = true;
        break;
      }
    }
    if (!mismatch) break;
    // Search again from the byte after the found one.
    resultLen += 1;
    ix_ = f.ix, offset_ = f.off;
    Pos next;
    if (tcpRead(nullptr, {ix_, offset_}, 1, next) != 1) {
      ix_ = savedIx, offset_ = savedOff;
      return Error::Eof();
    }
    ix_ = next.ix, offset_ = next.off;
  }
  ix_ = savedIx, offset_ = savedOff;
  std::vector<uint8_t> out(resultLen);
  // The comparison above does not check continuity, but this read does: a delimiter completed by
  // bytes beyond a gap ends here as end-of-stream.
  auto [n, err] = Read(out);
  if (err) return err;
  return out;
}

Result<std::vector<uint8_t>> TcpReader::ReadMultiBytesStripped(std::span<const uint8_t> delim) {
  Result<std::vector<uint8_t>> r = ReadMultiBytes(delim);
  // A successful result ends with the delimiter, so its size cannot be less than the delimiter's.
  if (r.Ok()) r->resize(r->size() - delim.size());
  return r;
}

std::pair<int64_t, Error> TcpReader::Seek(int64_t n, int whence) {
  if (whence == 0) {
    ix_ = offset_ = 0;
  } else if (whence != 1) {
    return {0, Error::Eof()};
  }
  Pos next;
  const uint32_t count = static_cast<uint32_t>(n);
  // Without a buffer tcpRead copies nothing and only works out the position.
  const uint32_t got = tcpRead(nullptr, {ix_, offset_}, count, next);
  if (got < count) return {got, Error::Eof()};
  ix_ = next.ix, offset_ = next.off;
  return {count, Error()};
}

Error TcpReader::Skip(int64_t n) { return Seek(n, 1).second; }

Error TcpReader::CanSeek(int64_t n, int whence) {
  if (whence == 0) return {};
  if (whence != 1) return Error::Eof();
  Pos next;
  const uint32_t count = static_cast<uint32_t>(n);
  if (tcpRead(nullptr, {ix_, offset_}, count, next) < count) return Error::Eof();
  return {};
}

Error TcpReader::CanSkip(int64_t n) { return CanSeek(n, 1); }

// The total counts packets to the end of the queue, the readable figures only those up to the
// first break. With contiguous packets of 5 and 3 bytes, then 4 bytes after a gap, a cursor at
// {0,2} gives 3 packets, 2 readable, 6 bytes; at {0,5} the used-up packet drops out, giving 2, 1
// and 3.
PayloadStatsResult TcpReader::PayloadStats() const {
  const auto& pk = s_->packets;
  const uint32_t n = static_cast<uint32_t>(pk.size());
  if (ix_ >= n) return {};
  PayloadStatsResult r;
  r.totalPackets = n - ix_;
  const uint32_t len = static_cast<uint32_t>(pk[ix_].Payload.size());
  r.readableBytes = offset_ < len ? len - offset_ : 0;
  if (r.readableBytes == 0) {
    r.totalPackets -= 1;
    r.readablePackets = 0;
  } else {
    r.readablePackets = 1;
  }
  const uint32_t sig = pk[ix_].AckSeq;
  for (uint32_t k = ix_ + 1; k < n && pk[k].AckSeq == sig && Continues(pk[k - 1], pk[k]); k++) {
    r.readableBytes += static_cast<uint32_t>(pk[k].Payload.size());
    r.readablePackets += 1;
  }
  return r;
}

void TcpReader::Load(Offset o) {
  ix_ = o.packetIx;
  offset_ = o.packetOffset;
  validate();
}

void TcpReader::Clear() {
  s_->packets.clear();
  ix_ = offset_ = 0;
}

// Drops the packets before the cursor's own, which stays even when fully read. The offset within
// it is still right: {2,4} becomes {0,4}.
Offset TcpReader::TrimAndSave() {
  if (ix_ > 0) {
    auto& pk = s_->packets;
    const size_t drop = std::min<size_t>(ix_, pk.size());
    pk.erase(pk.begin(), pk.begin() + static_cast<ptrdiff_t>(drop));
    ix_ = 0;
  }
  return Save();
}

std::string TcpReader::GetOrigin() const { return s_->packets.empty() ? std::string() : s_->packets[0].GetSrc(); }

std::string TcpReader::GetDestination() const { return s_->packets.empty() ? std::string() : s_->packets[0].GetDst(); }

void TcpReader::validate() const {
  const auto& pk = s_->packets;
  const size_t n = pk.size();
  // One past the last packet is valid only with offset 0; it is also the position of an empty
  // queue.
  if (ix_ == n && offset_ == 0) return;
  if (ix_ >= n) throw InvariantError(fmt::format("validateStream ix={} > len(packets)={} ; ofs={}", ix_, n, offset_));
  const size_t len = pk[ix_].Payload.size();
  if (offset_ > len) {
    throw InvariantError(
        fmt::format("validateStream ix={} len(packets)={} ; ofs={} > len(payload)={}", ix_, n, offset_, len));
  }
}

// The result is a packet index, not a byte count: packets at Seq 100 with 5 bytes, 105 with 3 and
// 110 give 2, as 108 was expected. Without a gap it is the queue's size. Acknowledgement numbers
// are not compared.
size_t TcpReader::GetFirstGapOffset() const {
  const auto& pk = s_->packets;
  if (pk.empty() || pk[0].Payload.empty()) return 0;
  if (pk.size() == 1) return 1;
  uint32_t expected = pk[0].Seq;
  for (size_t k = 1; k < pk.size(); k++) {
    expected += static_cast<uint32_t>(pk[k - 1].Payload.size());
    if (pk[k].Seq != expected) return k;
  }
  return pk.size();
}

void TcpReader::AppendData(std::vector<uint8_t> bytes) {
  auto& pk = s_->packets;
  TcpPacket p;
  // Together with the copied AckSeq this makes the new packet continue the last one, so reads run
  // on into it: after 20 bytes at Seq 100 it gets 120.
  p.Seq = pk.empty() ? 0 : static_cast<uint32_t>(pk.back().Seq + pk.back().Payload.size());
  if (!pk.empty()) p.AckSeq = pk.back().AckSeq;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  p.TimestampSec = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  p.TimestampUsec = std::chrono::duration_cast<std::chrono::microseconds>(now).count() % 1000000;
  p.IsRequest = false;
  p.AdoptPayload(std::make_shared<const std::vector<uint8_t>>(std::move(bytes)));
  pk.push_back(std::move(p));
}

// Prints whole packets starting with the one at from.packetIx; the packet offset appears only in
// the heading.
std::string TcpReader::DumpFromOffset(Offset from, int maxPackets, int maxPayload) const {
  const auto& pk = s_->packets;
  if (maxPayload <= 0) maxPayload = 999999;
  std::string out = fmt::format("TcpReader: {} packets, offset=Offset{{packetIx:{}, packetOffset:{}}}, maxPackets={}\n",
                                pk.size(), from.packetIx, from.packetOffset, maxPackets);
  int budget = maxPackets;
  for (size_t i = from.packetIx; i < pk.size(); i++) {
    const auto& p = pk[i].Payload;
    const size_t show = std::min<size_t>(p.size(), static_cast<size_t>(maxPayload));
    std::string header = fmt::format("[{}] len:{} [", i, p.size());
    out += header;
    for (size_t k = 0; k < show; k++) out.push_back(p[k] >= 0x20 && p[k] <= 0x7e ? static_cast<char>(p[k]) : '.');
    out += "]\n";
    // The header ends in a bracket, so one space fewer puts the hex row's bracket right below it.
    out.append(header.size() - 1, ' ');
    out.push_back('[');
    for (size_t k = 0; k < show; k++) fmt::format_to(std::back_inserter(out), "{:02x}", p[k]);
    out += "]\n";
    // A limit of 0 is already negative after the first decrement and so does not stop the loop,
    // which is how Dump prints the whole queue.
    if (--budget == 0) break;
  }
  return out;
}

}  // namespace qm::tcp
