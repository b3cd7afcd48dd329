// Digests arbitrary bytes under every flag combination and checks that the result is a prefix of the
// buffer, no longer than the input, and the same when digested twice.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "digest/digest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::digest;
  if (size < 3) return 0;
  const SqlDigestFlags flags = static_cast<SqlDigestFlags>((data[0] | (data[1] << 8)) & 0x1ff);
  // The third byte picks the settings: a small length limit now and then, prefixes and a blacklist.
  const uint8_t knobs = data[2];
  ResetSettings();
  if (knobs & 0x80) SetMaxDigestLen(knobs & 0x3f);
  if (knobs & 0x40) SetCollapsibleIdPrefix({"tmp_", "T"});
  if (knobs & 0x01) SetBlacklistedTags({"user"});
  if (knobs & 0x02) (void)SetTagDelimiters(":,");
  const std::string input(reinterpret_cast<const char*>(data + 3), size - 3);

  std::string a = input, b = input;
  DigestResult ra = Digest(a, flags);
  DigestResult rb = Digest(b, flags);
  if (ra.length > input.size() || ra.text.data() != a.data() || ra.text.size() != ra.length) std::abort();
  if (ra.text != rb.text || ra.verb != rb.verb || ra.tags != rb.tags) std::abort();
  if (!ra.verb.empty() && (ra.verb.data() < a.data() || ra.verb.data() + ra.verb.size() > a.data() + ra.length))
    std::abort();
  return 0;
}
