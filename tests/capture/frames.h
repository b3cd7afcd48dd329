// Builders for captured frames, for tests that need exact bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/packet.h"

namespace qm::testing {

struct Segment {
  bool ipv6 = false;
  std::array<uint8_t, 16> src{10, 0, 0, 9};
  std::array<uint8_t, 16> dst{10, 0, 0, 5};
  uint16_t sport = 40000;
  uint16_t dport = 3306;
  uint32_t seq = 1000;
  uint32_t ack = 2000;
  uint16_t flags = capture::kFlagACK | capture::kFlagPSH;
  std::string payload;
  int ipOptionWords = 0;  // extra 32-bit words of IPv4 options
  int tcpOptionWords = 0;
};

// The IP datagram (IPv4 or IPv6 header, TCP header, payload).
std::vector<uint8_t> Datagram(const Segment& s);
std::vector<uint8_t> Ethernet(const std::vector<uint8_t>& datagram, uint16_t etherType);
std::vector<uint8_t> Null(const std::vector<uint8_t>& datagram, uint32_t family);
std::vector<uint8_t> Sll(const std::vector<uint8_t>& datagram, uint16_t protocol);
std::vector<uint8_t> Sll2(const std::vector<uint8_t>& datagram, uint16_t protocol);
// Ethernet frame of a segment, with the right type.
std::vector<uint8_t> EthernetFrame(const Segment& s);

capture::CaptureHeader HeaderFor(const std::vector<uint8_t>& frame, int64_t sec = 1700000000, int64_t usec = 42);

struct Frame {
  std::vector<uint8_t> bytes;
  int64_t sec = 1700000000;
  int64_t usec = 0;
};
// Writes a capture file with the given link type.
void WritePcap(const std::string& path, int linkType, const std::vector<Frame>& frames);

}  // namespace qm::testing
