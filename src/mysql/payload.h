// One MySQL packet's payload as a bounded cursor. Framing hands each parser exactly one payload, so a parser
// cannot read into the next packet: running out of bytes inside a payload means the packet is malformed,
// never that more bytes are on their way. "Need more bytes" is a question for framing alone.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace qm::mysql {

// The outcome of parsing one payload: it had the expected shape (and its fields were read), or it did not.
// There is no "need more": the payload is all there is.
enum class [[nodiscard]] Parsed : uint8_t{kDone, kMalformed};
inline Parsed ParsedIf(bool ok) { return ok ? Parsed::kDone : Parsed::kMalformed; }

inline uint16_t Le16At(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Le24At(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16); }
inline uint32_t Le32At(const uint8_t* p) { return Le24At(p) | (uint32_t(p[3]) << 24); }
inline uint64_t LeAt(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n && i < 8; i++) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

class PayloadReader {
 public:
  explicit PayloadReader(std::span<const uint8_t> bytes) : b_(bytes) {}

  size_t Remaining() const { return b_.size() - pos_; }
  size_t Position() const { return pos_; }
  bool AtEnd() const { return pos_ == b_.size(); }
  std::span<const uint8_t> Rest() const { return b_.subspan(pos_); }
  std::span<const uint8_t> All() const { return b_; }

  [[nodiscard]] bool U8(uint8_t& v) {
    if (Remaining() < 1) return false;
    v = b_[pos_++];
    return true;
  }
  [[nodiscard]] bool Le(size_t n, uint64_t& v) {
    if (Remaining() < n) return false;
    v = LeAt(b_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  [[nodiscard]] bool Le16(uint16_t& v) {
    uint64_t x = 0;
    if (!Le(2, x)) return false;
    v = static_cast<uint16_t>(x);
    return true;
  }
  [[nodiscard]] bool Le32(uint32_t& v) {
    uint64_t x = 0;
    if (!Le(4, x)) return false;
    v = static_cast<uint32_t>(x);
    return true;
  }
  [[nodiscard]] bool Skip(uint64_t n) {
    if (Remaining() < n) return false;
    pos_ += static_cast<size_t>(n);
    return true;
  }
  // A length-encoded integer; 0xFB (NULL) and 0xFF are not integers.
  [[nodiscard]] bool LenEnc(uint64_t& v) {
    uint8_t first = 0;
    if (!U8(first)) return false;
    switch (first) {
      case 0xFB:
      case 0xFF:
        pos_--;
        return false;
      case 0xFC:
        return Le(2, v) || (pos_--, false);
      case 0xFD:
        return Le(3, v) || (pos_--, false);
      case 0xFE:
        return Le(8, v) || (pos_--, false);
      default:
        v = first;
        return true;
    }
  }
  // A length-encoded string as a view into the payload.
  [[nodiscard]] bool LenEncBytes(std::span<const uint8_t>& out) {
    const size_t start = pos_;
    uint64_t n = 0;
    if (!LenEnc(n) || Remaining() < n) {
      pos_ = start;
      return false;
    }
    out = b_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return true;
  }
  // Skips a NUL-terminated text and its terminator.
  [[nodiscard]] bool SkipCString() {
    std::string_view ignored;
    return CString(ignored);
  }
  // A NUL-terminated text, or (without a terminator) the rest of the payload.
  std::string_view CStringOrRest() {
    std::string_view out;
    if (CString(out)) return out;
    out = std::string_view(reinterpret_cast<const char*>(b_.data() + pos_), Remaining());
    pos_ = b_.size();
    return out;
  }
  // A NUL-terminated text without its terminator.
  [[nodiscard]] bool CString(std::string_view& out) {
    const void* nul = std::memchr(b_.data() + pos_, 0, Remaining());
    if (!nul) return false;
    const size_t n = static_cast<size_t>(static_cast<const uint8_t*>(nul) - (b_.data() + pos_));
    out = std::string_view(reinterpret_cast<const char*>(b_.data() + pos_), n);
    pos_ += n + 1;
    return true;
  }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

inline std::string_view AsText(std::span<const uint8_t> b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace qm::mysql
