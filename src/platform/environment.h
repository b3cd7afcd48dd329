// The process's environment, its command-line arguments and whole-file reads, for the configuration layer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/error.h"

namespace qm::platform {

// Every environment entry as NAME=value, in the order the process received them.
std::vector<std::string> Environ();
// The value of one environment variable; none when it does not exist.
std::optional<std::string> GetEnv(const std::string& name);
// The process's command-line arguments without the program name.
std::vector<std::string> CommandLineArgs();
// The whole content of a file. On failure *openFailed tells an open failure (the error reads
// "open <path>: <reason>") from a read failure after a successful open.
Result<std::string> ReadWholeFile(const std::string& path, bool* openFailed);

}  // namespace qm::platform

#include <memory>

#include "platform/files.h"

namespace qm::platform {

// A readable stream over a descriptor inherited from the parent process; an error when the descriptor is
// not open.
Result<std::unique_ptr<Reader>> InheritedStream(int fd);

}  // namespace qm::platform
