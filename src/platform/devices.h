#pragma once

#include <string>

namespace qm::platform {

// The name under which the capture library knows a device. On Linux the names libpcap lists are used
// unchanged.
std::string CanonicDevice(const std::string& name);

}  // namespace qm::platform
