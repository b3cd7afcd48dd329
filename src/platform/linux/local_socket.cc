#include "platform/local_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace qm::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The step between two connection attempts while the peer's socket is busy (its backlog full), and while it
// is absent or nobody listens on it. A peer that is not running usually stays away for long, and an agent
// without one would otherwise wake up for nothing a hundred times a second.
constexpr auto kBusyDialStep = std::chrono::milliseconds(10);
constexpr auto kAbsentDialStep = std::chrono::milliseconds(100);

Error errnoError(std::string_view op, int err) { return Error::Format("{}: {}", op, std::strerror(err)); }

bool socketAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// True for the failures that mean "not there yet" or "busy": worth another attempt.
bool retryable(int err) { return err == ENOENT || err == ECONNREFUSED || err == EAGAIN || err == EINTR; }

// One attempt; the socket is non-blocking while connecting so that a full backlog fails instead of waiting.
Result<int> connectOnce(const sockaddr_un& addr, int& err) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    err = errno;
    return errnoError("socket", err);
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    err = errno;
    ::close(fd);
    return errnoError("connect", err);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    err = errno;
    ::close(fd);
    return errnoError("fcntl", err);
  }
  return fd;
}

}  // namespace

LocalConn::~LocalConn() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> LocalConn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  for (;;) {
    if (shut_.load()) return Error::Eof();
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return size_t(n);
    if (n == 0) return Error::Eof();
    if (errno == EINTR) continue;
    return errnoError("read", errno);
  }
}

Error LocalConn::Write(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    if (shut_.load()) return Error("write: connection closed");
    // No SIGPIPE for a peer that went away: the error is reported instead.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoError("write", errno);
    }
    bytes = bytes.subspan(size_t(n));
  }
  return {};
}

void LocalConn::Shutdown() {
  if (!shut_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

Result<uint32_t> LocalConn::PeerUid() const {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return errnoError("getsockopt", errno);
  return uint32_t(cred.uid);
}

Result<std::unique_ptr<LocalConn>> DialLocal(const std::string& path, std::chrono::milliseconds limit) {
  sockaddr_un addr;
  if (!socketAddress(path, addr)) return Error::Format("Invalid pipe address '{}'.", path);
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int err = 0;
    Result<int> fd = connectOnce(addr, err);
    if (fd.Ok()) return std::make_unique<LocalConn>(*fd);
    if (!retryable(err)) return fd.Err();
    const auto now = Clock::now();
    if (now >= deadline) return Error::Format("Timed out waiting for pipe '{}' to come available", path);
    const Clock::duration step = err == ENOENT || err == ECONNREFUSED ? kAbsentDialStep : kBusyDialStep;
    std::this_thread::sleep_for(std::min<Clock::duration>(step, deadline - now));
  }
}

Result<std::unique_ptr<LocalListener>> LocalListener::Listen(const std::string& path, unsigned mode) {
  sockaddr_un addr;
  if (!socketAddress(path, addr)) return Error::Format("Invalid pipe address '{}'.", path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Error::Format("listen {}: not a socket", path);
    if (::unlink(path.c_str()) != 0) return errnoError("remove old socket", errno);
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errnoError("socket", errno);
  // Created with no access for others, then opened up to the requested bits: no moment in which a stranger
  // could connect.
  const mode_t old = ::umask(0077);
  const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int bindErr = errno;
  ::umask(old);
  if (rc != 0) {
    ::close(fd);
    return errnoError("bind", bindErr);
  }
  if (::chmod(path.c_str(), mode) != 0 || ::listen(fd, 16) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return errnoError("listen", err);
  }
  return std::unique_ptr<LocalListener>(new LocalListener(fd, path));
}

LocalListener::~LocalListener() {
  Close();
  ::close(fd_);
  ::unlink(path_.c_str());
}

Result<std::unique_ptr<LocalConn>> LocalListener::Accept() {
  for (;;) {
    if (closed_.load()) return Error("accept: listener closed");
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::make_unique<LocalConn>(fd);
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (closed_.load()) return Error("accept: listener closed");
    return errnoError("accept", errno);
  }
}

void LocalListener::Close() {
  // Shutting a listening socket down wakes a blocked accept; the descriptor stays valid until destruction.
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

uint32_t EffectiveUid() { return uint32_t(::geteuid()); }

Result<uint32_t> OwnerUid(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errnoError("stat " + path, errno);
  return uint32_t(st.st_uid);
}

}  // namespace qm::platform
