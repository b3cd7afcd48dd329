/*
 * Turns bytes from OpenSSL's random generator into hex text, or hands the generator's failure back
 * as an error.
 */
#include "delivery/uuid.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <vector>

namespace qm::uuid {

Result<std::string> Rand(size_t n) {
  std::vector<unsigned char> bytes(n);
  if (n > 0 && RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) {
    return Error::Format("uuid: no random bytes: {}", ERR_error_string(ERR_get_error(), nullptr));
  }
  std::string out;
  out.reserve(2 * n);
  // Zero padding keeps two digits per byte: 10 becomes "0a", not "a".
  for (const unsigned char b : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

}  // namespace qm::uuid
