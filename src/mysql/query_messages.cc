/*
 * Walks the attribute block ahead of a statement to find where the statement begins. A null bitmap
 * comes first, then all types and names, then the values, so two readers over the same bytes
 * advance in step, one on names and one on values. Each value has to be skipped by its type even
 * when it is not kept, since one wrong width would misplace every later value and the text offset.
 */
#include "mysql/query_messages.h"

#include <algorithm>

namespace qm::mysql {

namespace {

constexpr uint8_t kTypeVarchar = 0x0F, kTypeJson = 0xF5, kTypeVarString = 0xFD, kTypeString = 0xFE;

// Skips one value in the binary protocol's encoding; a text value is returned in `text`.
bool SkipBinaryValue(uint8_t type, PayloadReader& r, std::span<const uint8_t>& text, bool& isText) {
  isText = false;
  switch (type) {
    case 0x06:  // NULL
      return true;
    case 0x01:  // TINY
      return r.Skip(1);
    case 0x02:  // SHORT
    case 0x0D:  // YEAR
      return r.Skip(2);
    case 0x03:  // LONG
    case 0x09:  // INT24
    case 0x04:  // FLOAT
      return r.Skip(4);
    case 0x08:  // LONGLONG
    case 0x05:  // DOUBLE
      return r.Skip(8);
    case 0x07:    // TIMESTAMP
    case 0x0A:    // DATE
    case 0x0B:    // TIME
    case 0x0C:    // DATETIME
    case 0x11:    // TIMESTAMP2
    case 0x12:    // DATETIME2
    case 0x13: {  // TIME2
      uint8_t n = 0;
      return r.U8(n) && r.Skip(n);
    }
    default:
      if (!r.LenEncBytes(text)) return false;
      isText = type == kTypeVarchar || type == kTypeVarString || type == kTypeString || type == kTypeJson;
      return true;
  }
}

bool PlainText(std::span<const uint8_t> b) {
  return std::none_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; });
}

}  // namespace

// The attribute count must fit one byte, below 0xFB, with the set count right behind it: 03 00 01
// matches with no attributes.
bool LooksLikeQueryAttributes(std::span<const uint8_t> b) { return b.size() >= 3 && b[1] < 0xFB && b[2] == 0x01; }

Parsed ParseQueryAttributes(std::span<const uint8_t> payload, std::vector<QueryAttribute>& attributes, size_t& textAt) {
  PayloadReader r(payload.subspan(std::min<size_t>(1, payload.size())));
  uint64_t count = 0, sets = 0;
  if (!r.LenEnc(count) || !r.LenEnc(sets) || sets != 1) return Parsed::kMalformed;
  std::vector<QueryAttribute> found;
  if (count > 0) {
    uint8_t bound = 0;
    // Bounds both loops by the bytes present and keeps count + 7 from wrapping.
    if (count > r.Remaining()) return Parsed::kMalformed;
    // One bit per attribute, rounded up: 9 attributes take 2 bytes.
    const size_t bitmapLen = static_cast<size_t>((count + 7) / 8);
    if (r.Remaining() < bitmapLen) return Parsed::kMalformed;
    const std::span<const uint8_t> bitmap = r.Rest().first(bitmapLen);
    if (!r.Skip(bitmapLen) || !r.U8(bound) || bound != 1) return Parsed::kMalformed;
    // Types and names first, then the values: a second reader walks the names while the first reads values.
    PayloadReader names(r.Rest());
    for (uint64_t i = 0; i < count; i++) {
      std::span<const uint8_t> name;
      if (!r.Skip(2) || !r.LenEncBytes(name)) return Parsed::kMalformed;
    }
    for (uint64_t i = 0; i < count; i++) {
      uint8_t type = 0, flags = 0;
      std::span<const uint8_t> name, value;
      if (!names.U8(type) || !names.U8(flags) || !names.LenEncBytes(name)) return Parsed::kMalformed;
      // A null attribute has no value bytes; its name is already consumed, so the readers stay
      // aligned.
      if (bitmap[i / 8] & (1u << (i % 8))) continue;
      bool isText = false;
      if (!SkipBinaryValue(type, r, value, isText)) return Parsed::kMalformed;
      if (isText && PlainText(name) && PlainText(value)) {
        found.push_back({std::string(AsText(name)), std::string(AsText(value))});
      }
    }
  }
  // Appended only after the whole block parsed, so a malformed one leaves the caller's list
  // untouched.
  for (QueryAttribute& a : found) attributes.push_back(std::move(a));
  // The reader started after the command byte, hence the 1: for 03 00 01 the text starts at 3.
  textAt = 1 + r.Position();
  return Parsed::kDone;
}

}  // namespace qm::mysql
