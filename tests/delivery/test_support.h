// Helpers shared by the delivery tests: an environment from a map, a reader over a string, and a log sink
// that keeps every line for inspection.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "delivery/proxy.h"
#include "log/log.h"
#include "log/log_capture.h"
#include "platform/files.h"

namespace qm::testsupport {

inline net::EnvLookup EnvOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

class StringReader : public platform::Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ >= s_.size()) return Error::Eof();
    const size_t n = std::min(buf.size(), s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

using CaptureSink = qm::testing::LogCapture;

// Sends the process's log into one capturing sink at DEBUG level, once.
inline CaptureSink& CapturedLog() {
  static std::shared_ptr<CaptureSink> sink = [] {
    auto s = std::make_shared<CaptureSink>();
    log::UseSink(s);
    log::SetLevel(log::kDebug);
    return s;
  }();
  return *sink;
}

}  // namespace qm::testsupport
