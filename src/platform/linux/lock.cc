/*
 * Opening and locking are separate steps: the caller owns the descriptor in between and must keep
 * it open for as long as the lock is to hold.
 */
#include "platform/lock.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace qm::platform {

Result<int> OpenLockFile(const std::string& path) {
  // A write lock needs a descriptor open for writing.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return Error(fmt::format("open {}: refused: it is a symbolic link", path));
    return Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  return fd;
}

Error LockFile_NoBlock(int fd) {
  // Zeroing also clears l_pid, which F_OFD_SETLK requires to be 0.
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = off_t{1} << 32;
  if (::fcntl(fd, F_OFD_SETLK, &lk) == 0) return {};
  if (errno == EAGAIN || errno == EACCES) return Error("Cannot lock file");
  return Error(fmt::format("Cannot lock file: {}", std::strerror(errno)));
}

}  // namespace qm::platform
