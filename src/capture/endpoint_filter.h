// The capture filter of a sniffer: the expression the capture library compiles, and beside it a native
// judge of the same endpoints for the frames whose verdict is plain (Ethernet, IPv4 without options or
// fragmentation, the TCP ports captured). Both come from one endpoint list in one place, so that they
// cannot disagree; every frame the native judge cannot decide exactly is left to the compiled program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capture/bindings.h"

namespace qm::capture {

enum class FrameVerdict : uint8_t { kNoMatch, kMatch, kUnknown };

class EndpointFilter {
 public:
  // Answers kUnknown for every frame.
  EndpointFilter() = default;

  // What the compiled expression of CaptureFilterFor(endpoints, mask) answers for the frame, or kUnknown
  // when that takes more than the plain case. Allocates nothing.
  FrameVerdict Judge(int linkType, uint32_t caplen, const uint8_t* frame) const;

  bool Active() const { return active_; }

 private:
  friend struct CaptureFilter;
  // An IPv4 endpoint as its bytes lie in a frame: address and port in network order.
  struct V4 {
    uint8_t addr[4];
    uint8_t port[2];
  };
  bool active_ = false;
  bool anyV6_ = false;  // the expression also takes IPv6 frames
  uint8_t mask_ = 0;    // subsampling: the low byte of the client port must have these bits clear
  std::vector<V4> v4_;
};

struct CaptureFilter {
  std::string text;         // for the capture library
  EndpointFilter shortcut;  // decides the plain frames of the same expression

  // TCP segments to or from one of the endpoints. With a non-zero mask (applied to IPv4 endpoints only)
  // only the client ports whose low byte has the mask's bits clear are taken.
  static CaptureFilter For(const std::vector<TcpEndpoint>& endpoints, uint8_t mask);
};

}  // namespace qm::capture
