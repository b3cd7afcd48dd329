// The process lock file: one exclusive, non-waiting lock that lives as long as the process.
#pragma once

#include <string>

#include "runtime/error.h"

namespace qm::platform {

// Opens the lock file, creating it (owner read and write only) when absent. Symbolic links are refused so
// that the lock never writes through a link somebody placed in the lock directory.
Result<int> OpenLockFile(const std::string& path);
// Tries once to take an exclusive lock on the first 4 GiB of the open file; never waits. Fails with
// "Cannot lock file" when another open of the file (in this or another process) holds it. The lock is an
// open-file-description lock: it lasts until this descriptor is closed, whatever else the process opens or
// closes.
Error LockFile_NoBlock(int fd);

}  // namespace qm::platform
