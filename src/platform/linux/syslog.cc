/*
 * Sends lines to the system log at informational level.
 */
#include "platform/syslog.h"

#include <syslog.h>

#include <string>

namespace qm::platform {

// openlog keeps the pointer itself, so ident must stay valid.
void OpenSyslog(const char* ident) { ::openlog(ident, LOG_PID, LOG_DAEMON); }

void WriteSyslog(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  const std::string text(line);
  ::syslog(LOG_INFO, "%s", text.c_str());
}

}  // namespace qm::platform
