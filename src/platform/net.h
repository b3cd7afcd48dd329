#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace qm::platform {

// An IP address in its 4-byte (IPv4) or 16-byte (IPv6) form; len 0 for none.
struct IPAddress {
  uint8_t len = 0;
  std::array<uint8_t, 16> b{};
  bool IsV4() const { return len == 4; }
  bool IsUnspecified() const;
  friend bool operator==(const IPAddress& x, const IPAddress& y) { return x.len == y.len && x.b == y.b; }
};

// An IP literal (no name resolution); IPv4 and IPv4-mapped IPv6 come back in 4 bytes.
std::optional<IPAddress> ParseIP(std::string_view text);
// The canonical text: dotted IPv4, compressed IPv6.
std::string IPString(const IPAddress& ip);
// The standard compressed text form of an IPv6 address (IPv4-mapped addresses in dotted form).
std::string FormatIPv6(const uint8_t addr[16]);

// Addresses of a host name through the system resolver.
Result<std::vector<IPAddress>> LookupHost(const std::string& name);

struct Interface {
  std::string name;
  std::vector<std::string> addrs;  // "address/prefix-length"
};
// The host's network interfaces in the system's order, with their addresses.
Result<std::vector<Interface>> Interfaces();

// Whether an interface is up (taken up by an administrator) and running (up with a carrier).
struct InterfaceState {
  bool up = false;
  bool running = false;
};
// The state of the named interface; fails when there is no such interface (removed, or a pseudo-device
// such as "any").
Result<InterfaceState> GetInterfaceState(const std::string& name);

}  // namespace qm::platform
