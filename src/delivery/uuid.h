// Random identifiers (event UUIDs) from the cryptographic random source.
#pragma once

#include <cstddef>
#include <string>

#include "runtime/error.h"

namespace qm::uuid {

// n random bytes as lower-case hexadecimal without dashes (32 characters for the default 16 bytes).
[[nodiscard]] Result<std::string> Rand(size_t n = 16);

}  // namespace qm::uuid
