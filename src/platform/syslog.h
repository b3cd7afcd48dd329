#pragma once

#include <string_view>

namespace qm::platform {

// The system log (syslog(3) here): opened once with the program's name, then one entry per line.
void OpenSyslog(const char* ident);
void WriteSyslog(std::string_view line);

}  // namespace qm::platform
