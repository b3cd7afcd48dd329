#include "capture/endpoint_filter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "capture/packet.h"

namespace qm::capture {

namespace {

constexpr uint32_t kEtherHeader = 14;
constexpr uint32_t kIPv4Header = 20;  // without options
// Ethernet and IPv4 headers and the two TCP ports: all the plain case reads.
constexpr uint32_t kPlainBytes = kEtherHeader + kIPv4Header + 4;

constexpr uint16_t kEtherIPv4 = 0x0800;
constexpr uint16_t kEtherIPv6 = 0x86DD;

// The compiled expression reads the type field where an untagged frame has it: a tagged frame has a tag
// type there and fails "ip" and "ip6". That is left to the compiled program all the same.
bool VlanTag(uint16_t type) { return type == 0x8100 || type == 0x88A8 || type == 0x9100 || type == 0x9200; }

}  // namespace

CaptureFilter CaptureFilter::For(const std::vector<TcpEndpoint>& endpoints, uint8_t mask) {
  CaptureFilter f;
  EndpointFilter& s = f.shortcut;
  s.active_ = true;
  s.mask_ = mask;
  s.anyV6_ = std::any_of(endpoints.begin(), endpoints.end(), [](const TcpEndpoint& e) { return !e.ip.IsV4(); });
  const std::string maskText = (mask != 0 && mask != 255) ? fmt::format("&{}", mask) : "";
  f.text = s.anyV6_ ? "(ip6 or ip) and tcp and (" : "ip and tcp and (";
  for (size_t i = 0; i < endpoints.size(); i++) {
    const TcpEndpoint& e = endpoints[i];
    if (i) f.text += " or ";
    const std::string host = platform::IPString(e.ip);
    if (mask != 0 && e.ip.IsV4()) {
      f.text +=
          fmt::format("(dst host {} and dst port {} and tcp[1]{}=0) or (src host {} and src port {} and tcp[3]{}=0)",
                      host, e.port, maskText, host, e.port, maskText);
    } else {
      f.text +=
          fmt::format("(dst host {} and dst port {}) or (src host {} and src port {})", host, e.port, host, e.port);
    }
    if (e.ip.IsV4()) {
      EndpointFilter::V4 v{};
      std::memcpy(v.addr, e.ip.b.data(), 4);
      v.port[0] = static_cast<uint8_t>(e.port >> 8);
      v.port[1] = static_cast<uint8_t>(e.port);
      s.v4_.push_back(v);
    }
  }
  f.text += ")";
  return f;
}

FrameVerdict EndpointFilter::Judge(int linkType, uint32_t caplen, const uint8_t* frame) const {
  if (!active_ || linkType != kLinkEthernet || caplen < kEtherHeader) return FrameVerdict::kUnknown;
  const uint16_t type = static_cast<uint16_t>((frame[12] << 8) | frame[13]);
  if (type != kEtherIPv4) {
    // Every term of the expression starts with the type test of "ip" or "ip6".
    if (VlanTag(type) || (type == kEtherIPv6 && anyV6_)) return FrameVerdict::kUnknown;
    return FrameVerdict::kNoMatch;
  }
  if (caplen < kPlainBytes) return FrameVerdict::kUnknown;
  const uint8_t* ip = frame + kEtherHeader;
  // Version 4 without options (the program takes the header length from the low nibble and never looks at
  // the version); not a fragment (the port tests need a zero fragment offset, and one with more fragments
  // to come is left to the program too).
  if (ip[0] != 0x45 || (ip[6] & 0x3f) != 0 || ip[7] != 0) return FrameVerdict::kUnknown;
  if (ip[9] != 6) return FrameVerdict::kNoMatch;
  const uint8_t* src = ip + 12;
  const uint8_t* dst = ip + 16;
  const uint8_t* tcp = ip + kIPv4Header;
  // The client port's low byte: the source port's towards the server, the destination port's from it.
  const bool toServerKept = (tcp[1] & mask_) == 0;
  const bool fromServerKept = (tcp[3] & mask_) == 0;
  for (const V4& e : v4_) {
    if (toServerKept && std::memcmp(dst, e.addr, 4) == 0 && tcp[2] == e.port[0] && tcp[3] == e.port[1])
      return FrameVerdict::kMatch;
    if (fromServerKept && std::memcmp(src, e.addr, 4) == 0 && tcp[0] == e.port[0] && tcp[1] == e.port[1])
      return FrameVerdict::kMatch;
  }
  return FrameVerdict::kNoMatch;
}

}  // namespace qm::capture
