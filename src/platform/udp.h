// A datagram socket that sends to one resolved destination, for the aggregator client. The socket is connected
// to the destination, so that the kernel reports a destination port nobody listens on (ICMP port unreachable)
// as "connection refused" instead of dropping every datagram without a word.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "runtime/error.h"

namespace qm::platform {

class UdpSender {
 public:
  // Resolves addr ("host:port", "[v6]:port") for network "udp", "udp4" or "udp6" and opens a socket of that
  // family bound to an ephemeral port and connected to the destination (left unconnected while there is no
  // route to it).
  [[nodiscard]] static Result<UdpSender> Open(const std::string& network, const std::string& addr);
  UdpSender(UdpSender&& o) noexcept;
  UdpSender& operator=(UdpSender&& o) noexcept;
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;
  ~UdpSender() { (void)Close(); }

  // Sends one datagram to the destination. A refusal ("connection refused") is about an earlier datagram: the
  // kernel reports it on the next send and drops that datagram, so it is sent once more, and the refusal is
  // still returned, so that the caller learns that nobody listens. Delivery is thus the same as on an
  // unconnected socket: a listener that has just appeared gets the datagram.
  Error Send(std::span<const uint8_t> datagram);
  Error Close();

 private:
  UdpSender() = default;
  int fd_ = -1;
  alignas(8) uint8_t dst_[128] = {};
  uint32_t dstLen_ = 0;
  bool connected_ = false;
};

}  // namespace qm::platform
