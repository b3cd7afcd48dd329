/*
 * Gives access to the process's environment and arguments, loads whole files and wraps inherited
 * descriptors as streams. The argument list goes through the whole-file reader, because Linux
 * exposes it as a file under /proc; if that read fails, the list is empty.
 */
#include "platform/environment.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace qm::platform {

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; e++) out.emplace_back(*e);
  return out;
}

std::optional<std::string> GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> CommandLineArgs() {
  bool openFailed = false;
  Result<std::string> raw = ReadWholeFile("/proc/self/cmdline", &openFailed);
  std::vector<std::string> out;
  if (!raw.Ok()) return out;
  // NUL-terminated arguments; the first is the program.
  size_t start = 0;
  bool first = true;
  // The bytes "a\0-v\0\0" give "-v" and "": an empty argument is kept.
  while (start < raw->size()) {
    size_t end = raw->find('\0', start);
    if (end == std::string::npos) end = raw->size();
    if (!first) out.push_back(raw->substr(start, end - start));
    first = false;
    start = end + 1;
  }
  return out;
}

Result<std::string> ReadWholeFile(const std::string& path, bool* openFailed) {
  *openFailed = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *openFailed = true;
    return Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  std::string out;
  char buf[65536];
  // Reads until end of file instead of trusting a size from stat, which is 0 for /proc files.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // Built before close, which may overwrite errno.
    Error err(fmt::format("read {}: {}", path, std::strerror(errno)));
    ::close(fd);
    return err;
  }
  ::close(fd);
  return out;
}

}  // namespace qm::platform

namespace qm::platform {

Result<std::unique_ptr<Reader>> InheritedStream(int fd) {
  // Fails when fd is not open, so this doubles as the check.
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0) return Error(fmt::format("descriptor {}: {}", fd, std::strerror(errno)));
  // Programs this process starts must not inherit it in turn.
  (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  // The reader owns fd from here and closes it when destroyed.
  return std::unique_ptr<Reader>(std::make_unique<FdReader>(fd));
}

}  // namespace qm::platform
