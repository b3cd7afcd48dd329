#pragma once

#include <cstdint>
#include <string>

namespace qm::platform {

// The standard compressed text form of an IPv6 address (IPv4-mapped addresses in dotted form).
std::string FormatIPv6(const uint8_t addr[16]);

}  // namespace qm::platform
