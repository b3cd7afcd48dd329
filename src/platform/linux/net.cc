#include "platform/net.h"

#include <arpa/inet.h>

namespace qm::platform {

std::string FormatIPv6(const uint8_t addr[16]) {
  char text[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET6, addr, text, sizeof text)) return "?";
  return text;
}

}  // namespace qm::platform
