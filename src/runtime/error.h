// Errors as values: an Error carries a message (empty when there is none) and a Result<T> carries either a
// value or an Error. End-of-stream is one distinguished error: a reading step that fails with it is tried
// again when more bytes arrive, and is never a protocol error.
#pragma once

#include <fmt/format.h>

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace qm {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {
    if (message_.empty()) message_ = "unknown error";
  }
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // The single end-of-stream error.
  static Error Eof() {
    Error e;
    e.message_ = "EOF";
    e.eof_ = true;
    return e;
  }

  bool Ok() const { return message_.empty(); }
  explicit operator bool() const { return !message_.empty(); }  // true when there is an error
  bool IsEof() const { return eof_; }
  const std::string& Message() const { return message_; }

  friend bool operator==(const Error& a, const Error& b) { return a.eof_ == b.eof_ && a.message_ == b.message_; }

 private:
  std::string message_;
  bool eof_ = false;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}     // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {  // NOLINT
    assert(!std::get<1>(v_).Ok());
  }

  bool Ok() const { return v_.index() == 0; }
  explicit operator bool() const { return Ok(); }
  T& Value() & { return std::get<0>(v_); }
  const T& Value() const& { return std::get<0>(v_); }
  T&& Value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &Value(); }
  const T* operator->() const { return &Value(); }
  T& operator*() { return Value(); }
  const T& operator*() const { return Value(); }
  // The error; an empty Error when the result holds a value.
  Error Err() const { return Ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace qm

template <>
struct fmt::formatter<qm::Error> : fmt::formatter<std::string_view> {
  auto format(const qm::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Ok() ? std::string_view("<nil>") : e.Message(), ctx);
  }
};
