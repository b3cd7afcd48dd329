/*
 * Decodes a captured frame from the outside in: the link header gives the IP version and offset,
 * the IP header gives the addresses, the TCP offset and the end of the datagram, and the TCP
 * header gives the ports, flags and payload bounds. A header's fixed part is read only after the
 * frame is known to hold it, and the first failed check rejects the frame. The resulting payload
 * is a view into the caller's buffer, so Save or Clone has to run before that buffer is reused.
 */
#include "capture/packet.h"

#include <fmt/format.h>

#include <cstring>

#include "platform/net.h"

namespace qm::capture {

namespace {

inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t Be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
// Wire-order bytes into an address word: byte i in bits 8i..8i+7.
inline uint32_t Word(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

enum class Net { kNone, kIPv4, kIPv6 };

// Where the IP header starts and which IP version the link layer announces.
// The IP version announced by a cooked-capture protocol field.
Net ByProtocol(uint16_t proto) {
  if (proto == 0x0800) return Net::kIPv4;
  if (proto == 0x86DD) return Net::kIPv6;
  return Net::kNone;
}

// The offset is meaningful only when the result is not kNone, since some cases set it before
// judging the protocol. A VLAN-tagged Ethernet frame has its tag type at byte 12, so it reaches
// the default case and is rejected.
Net LinkLayer(Bytes f, int linkType, size_t& off) {
  switch (linkType) {
    case kLinkLinuxSll:
      if (f.size() < 16) return Net::kNone;
      off = 16;
      return ByProtocol(Be16(&f[14]));
    case kLinkLinuxSll2:
      if (f.size() < 20) return Net::kNone;
      off = 20;
      return ByProtocol(Be16(&f[0]));
    case kLinkEthernet:
      if (f.size() < 14) return Net::kNone;
      switch (Be16(&f[12])) {
        case 0x0000:
          off = 16;
          return Net::kIPv4;
        case 0x0800:
          off = 14;
          return Net::kIPv4;
        case 0x86DD:
          off = 14;
          return Net::kIPv6;
        default:
          return Net::kNone;
      }
    case kLinkNull: {
      if (f.size() < 4) return Net::kNone;
      // The family is read low byte first: 02 00 00 00 gives 2, IPv4. The number for IPv6 differs
      // between systems, hence three accepted values.
      uint32_t family = uint32_t(f[0]) | (uint32_t(f[1]) << 8) | (uint32_t(f[2]) << 16) | (uint32_t(f[3]) << 24);
      off = 4;
      if (family == 2) return Net::kIPv4;
      if (family == 24 || family == 28 || family == 30) return Net::kIPv6;
      return Net::kNone;
    }
    default:
      return Net::kNone;
  }
}

}  // namespace

// Division truncates towards zero, so negative microseconds need the borrow: (10, -1) gives carry
// 0 and rest -1, then rest 999999 and carry -1, hence (9, 999999).
CaptureTime ClampCaptureTime(int64_t sec, int64_t usec) {
  constexpr int64_t kMicros = 1000000;
  int64_t carry = usec / kMicros;
  int64_t rest = usec % kMicros;
  if (rest < 0) {  // a negative remainder borrows a second
    rest += kMicros;
    carry -= 1;
  }
  int64_t whole = 0;
  // The sum overflows only when both terms have the same sign, so the carry's sign tells which end
  // was passed; the range checks below then clamp it.
  if (__builtin_add_overflow(sec, carry, &whole)) whole = carry > 0 ? INT64_MAX : INT64_MIN;
  if (whole < kMinCaptureSec) return {kMinCaptureSec, 0};
  if (whole > kMaxCaptureSec) return {kMaxCaptureSec, 0};
  return {whole, rest};
}

bool NewPacketAllocless(const CaptureHeader& hdr, Bytes frame, int linkType, TcpPacket& out) {
  if (hdr.caplen != hdr.len) return false;  // truncated frames are never decoded
  // From here on the size equals caplen exactly, so the later bounds checks count captured bytes
  // only.
  if (frame.size() > hdr.caplen) frame = frame.first(hdr.caplen);
  if (frame.size() < hdr.caplen) return false;
  const CaptureTime when = ClampCaptureTime(hdr.sec, hdr.usec);
  out.TimestampSec = when.sec;
  out.TimestampUsec = when.usec;
  // The record may be reused from frame to frame, so values left by the previous one are replaced.
  out.IsIPv4 = true;
  out.Skip = 0;

  size_t ip = 0;
  Net net = LinkLayer(frame, linkType, ip);
  if (net == Net::kNone) return false;

  size_t tcp = 0;
  size_t ipEnd = 0;  // end of the IP datagram as its header claims
  if (net == Net::kIPv4) {
    if (frame.size() < ip + 20) return false;
    const uint8_t* h = &frame[ip];
    if ((h[0] >> 4) != 4 || h[9] != 6) return false;
    size_t ihl = size_t(h[0] & 0x0f) * 4;
    if (ihl < 20) return false;
    out.SrcAddr0 = Word(h + 12);
    out.DstAddr0 = Word(h + 16);
    out.SrcAddr1 = out.SrcAddr2 = out.SrcAddr3 = 0;
    out.DstAddr1 = out.DstAddr2 = out.DstAddr3 = 0;
    tcp = ip + ihl;
    ipEnd = ip + Be16(h + 2);
    if (Be16(h + 2) < ihl) return false;
  } else {
    out.IsIPv4 = false;
    if (frame.size() < ip + 40) return false;
    const uint8_t* h = &frame[ip];
    // TCP must follow the fixed header directly; a packet with extension headers is rejected,
    // which is why 40 bytes can be assumed below.
    if ((h[0] >> 4) != 6 || h[6] != 6) return false;
    out.SrcAddr0 = Word(h + 8);
    out.SrcAddr1 = Word(h + 12);
    out.SrcAddr2 = Word(h + 16);
    out.SrcAddr3 = Word(h + 20);
    out.DstAddr0 = Word(h + 24);
    out.DstAddr1 = Word(h + 28);
    out.DstAddr2 = Word(h + 32);
    out.DstAddr3 = Word(h + 36);
    tcp = ip + 40;
    // The IPv6 length field leaves out the fixed header, while the IPv4 one includes it.
    ipEnd = tcp + Be16(h + 4);
  }

  if (frame.size() < tcp + 20) return false;
  const uint8_t* t = &frame[tcp];
  out.Source = Be16(t);
  out.Dest = Be16(t + 2);
  out.Seq = Be32(t + 4);
  out.AckSeq = Be32(t + 8);
  size_t dataOffset = size_t(t[12] >> 4) * 4;
  // Nine bits are kept, the top one from byte 12: 0x50 and 0x18 give 0x5018, masked to 0x018, PSH
  // and ACK.
  out.Flags = static_cast<uint16_t>(((t[12] << 8) | t[13]) & 0x1FF);
  if (dataOffset < 20) return false;
  size_t payload = tcp + dataOffset;
  // A datagram whose length is smaller than its headers, or that claims more than the frame holds, is
  // malformed: never read past the captured bytes.
  if (ipEnd < payload || ipEnd > frame.size()) return false;
  // Ending at the datagram's end drops link-layer padding: in a 60-byte Ethernet frame with an IP
  // length of 40 and no options, both bounds are 54 and the payload is empty.
  out.Payload = frame.subspan(payload, ipEnd - payload);
  return true;
}

std::unique_ptr<TcpPacket> NewPacket2(const CaptureHeader& hdr, Bytes frame, int linkType) {
  auto p = std::make_unique<TcpPacket>();
  if (!NewPacketAllocless(hdr, frame, linkType, *p)) return nullptr;
  return p;
}

void TcpPacket::Save() {
  if (Saved) return;
  storage_ = std::make_shared<const std::vector<uint8_t>>(Payload.begin(), Payload.end());
  Payload = Bytes(storage_->data(), storage_->size());
  Saved = true;
}

std::unique_ptr<TcpPacket> TcpPacket::Clone() const {
  auto c = std::make_unique<TcpPacket>(*this);
  if (!Saved) {
    c->Saved = false;
    c->Save();
  }
  return c;
}

std::string FormatEndpoint(bool ipv4, const uint32_t addr[4], uint16_t port) {
  uint8_t b[16];
  for (int k = 0; k < 4; k++) {
    // Undoes the packing of Word: 0x0100007F gives the bytes 127, 0, 0, 1.
    for (int i = 0; i < 4; i++) b[4 * k + i] = static_cast<uint8_t>(addr[k] >> (8 * i));
  }
  if (ipv4) return fmt::format("{}.{}.{}.{}:{}", b[0], b[1], b[2], b[3], port);
  return fmt::format("[{}]:{}", platform::FormatIPv6(b), port);
}

std::string TcpPacket::GetSrc() const {
  const uint32_t a[4] = {SrcAddr0, SrcAddr1, SrcAddr2, SrcAddr3};
  return FormatEndpoint(IsIPv4, a, Source);
}

std::string TcpPacket::GetDst() const {
  const uint32_t a[4] = {DstAddr0, DstAddr1, DstAddr2, DstAddr3};
  return FormatEndpoint(IsIPv4, a, Dest);
}

// A zero in first place gives an empty slice, which is a success and distinct from the error.
Result<Bytes> GetCSlice(Bytes b) {
  if (b.empty()) return Error::Eof();
  const void* z = std::memchr(b.data(), 0, b.size());
  if (!z) return Error::Eof();
  return b.first(static_cast<size_t>(static_cast<const uint8_t*>(z) - b.data()));
}

}  // namespace qm::capture
