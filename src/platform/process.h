#pragma once

#include <ctime>
#include <string>

namespace qm::platform {

int ProcessId();
// Broken-down local and UTC time of a Unix time.
std::tm LocalTime(std::time_t t);
std::tm UtcTime(std::time_t t);
[[noreturn]] void Exit(int status);

}  // namespace qm::platform
