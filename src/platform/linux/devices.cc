/*
 * Hands the device name back unchanged, without checking that it exists.
 */
#include "platform/devices.h"

namespace qm::platform {

std::string CanonicDevice(const std::string& name) { return name; }

}  // namespace qm::platform
