// A datagram socket that sends to one resolved destination, for the aggregator client.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "runtime/error.h"

namespace qm::platform {

class UdpSender {
 public:
  // Resolves addr ("host:port", "[v6]:port") for network "udp", "udp4" or "udp6" and opens an unconnected
  // socket of that family bound to an ephemeral port.
  [[nodiscard]] static Result<UdpSender> Open(const std::string& network, const std::string& addr);
  UdpSender(UdpSender&& o) noexcept;
  UdpSender& operator=(UdpSender&& o) noexcept;
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;
  ~UdpSender() { (void)Close(); }

  // Sends one datagram to the destination.
  Error Send(std::span<const uint8_t> datagram);
  Error Close();

 private:
  UdpSender() = default;
  int fd_ = -1;
  alignas(8) uint8_t dst_[128] = {};
  uint32_t dstLen_ = 0;
};

}  // namespace qm::platform
