// A log sink for tests: keeps everything the process logs, for the test to read as text or as lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "log/log.h"

namespace qm::testing {

class LogCapture : public log::Sink {
 public:
  void Write(std::span<const uint8_t> b) override {
    std::lock_guard<std::mutex> g(mu_);
    text_.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  std::string Text() const {
    std::lock_guard<std::mutex> g(mu_);
    return text_;
  }
  // What was logged since the last Take.
  std::string Take() {
    std::lock_guard<std::mutex> g(mu_);
    return std::exchange(text_, {});
  }
  bool Contains(const std::string& s) const { return Text().find(s) != std::string::npos; }
  // How often s was logged so far (occurrences that do not overlap).
  size_t Count(const std::string& s) const {
    const std::string t = Text();
    size_t n = 0;
    for (size_t at = 0; (at = t.find(s, at)) != std::string::npos; at += s.size()) ++n;
    return n;
  }
  void Clear() { (void)Take(); }
  // The complete lines logged so far.
  std::vector<std::string> Lines() const { return Split(Text()); }
  // The lines logged since the last Take or TakeLines.
  std::vector<std::string> TakeLines() { return Split(Take()); }

 private:
  static std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text.substr(start, nl - start));
    }
    return out;
  }

  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace qm::testing
