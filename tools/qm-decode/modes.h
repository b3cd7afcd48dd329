// The modes of qm-decode. Each takes its arguments (after the mode name) and returns the exit status.
#pragma once

#include <string>
#include <vector>

namespace qm::decode {

// Raised for bad usage: the message is printed on one line and the tool exits with status 2.
struct UsageError {
  std::string message;
};

int Segments(const std::vector<std::string>& args);
int DigestMode(const std::vector<std::string>& args);
int StreamsMode(const std::vector<std::string>& args);
int EventsMode(const std::vector<std::string>& args);

}  // namespace qm::decode
