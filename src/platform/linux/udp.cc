/*
 * Sends datagrams to one destination, which Open resolves once and stores in the object. Open also
 * binds the socket and tries to connect it; Send then chooses between send and sendto by that
 * outcome. A descriptor of -1 marks a sender that was closed or moved from, so the socket has a
 * single owner.
 */
#include "platform/udp.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qm::platform {

UdpSender::UdpSender(UdpSender&& o) noexcept : fd_(o.fd_), dstLen_(o.dstLen_), connected_(o.connected_) {
  std::memcpy(dst_, o.dst_, sizeof dst_);
  o.fd_ = -1;
}

UdpSender& UdpSender::operator=(UdpSender&& o) noexcept {
  // Without this check a self-move would close the socket it is meant to keep.
  if (this != &o) {
    (void)Close();
    fd_ = o.fd_;
    dstLen_ = o.dstLen_;
    connected_ = o.connected_;
    std::memcpy(dst_, o.dst_, sizeof dst_);
    o.fd_ = -1;
  }
  return *this;
}

Result<UdpSender> UdpSender::Open(const std::string& network, const std::string& addr) {
  int family = AF_UNSPEC;
  // Any other network name leaves the family open, and the resolver's first result decides it.
  if (network == "udp4") family = AF_INET;
  if (network == "udp6") family = AF_INET6;
  // Splits at the last colon, since an IPv6 host has colons of its own: [::1]:514 gives [::1] and
  // 514, and the brackets come off below.
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Error(fmt::format("address {}: missing port in address", addr));
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // An address such as ":514" means this host, so loopback is filled in.
  if (host.empty()) host = family == AF_INET6 ? "::1" : "127.0.0.1";
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Error(fmt::format("lookup {}: {}", addr, gai_strerror(rc)));
  }
  UdpSender s;
  std::memcpy(s.dst_, res->ai_addr, std::min<size_t>(res->ai_addrlen, sizeof s.dst_));
  s.dstLen_ = static_cast<uint32_t>(res->ai_addrlen);
  const int fam = res->ai_family;
  freeaddrinfo(res);
  s.fd_ = ::socket(fam, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s.fd_ < 0) return Error(fmt::format("socket: {}", std::strerror(errno)));
  // A zeroed address with port 0 binds to all local addresses and lets the kernel pick a free
  // port.
  sockaddr_storage any{};
  any.ss_family = static_cast<sa_family_t>(fam);
  const socklen_t anyLen = fam == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (::bind(s.fd_, reinterpret_cast<sockaddr*>(&any), anyLen) != 0) {
    return Error(fmt::format("bind: {}", std::strerror(errno)));
  }
  // Connecting sends nothing; it fails only when there is no route to the destination yet (a network not up
  // at boot). The socket then stays unconnected and every send names the destination, as before.
  s.connected_ = ::connect(s.fd_, reinterpret_cast<const sockaddr*>(s.dst_), s.dstLen_) == 0;
  return s;
}

Error UdpSender::Send(std::span<const uint8_t> datagram) {
  const auto sendOnce = [&] {
    ssize_t n;
    do {
      n = connected_
              ? ::send(fd_, datagram.data(), datagram.size(), 0)
              : ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(dst_), dstLen_);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? errno : 0;
  };
  const int err = sendOnce();
  if (err == 0) return {};
  if (err == ECONNREFUSED) {
    // The pending refusal was consumed by the failed call; this datagram has not gone out yet.
    const int again = sendOnce();
    if (again != 0 && again != ECONNREFUSED) return Error(fmt::format("send: {}", std::strerror(again)));
  }
  return Error(fmt::format("send: {}", std::strerror(err)));
}

Error UdpSender::Close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  // Cleared before closing, so a second Close does nothing even if this one fails; the number may
  // by then belong to another open file.
  fd_ = -1;
  if (::close(fd) != 0) return Error(fmt::format("close: {}", std::strerror(errno)));
  return {};
}

}  // namespace qm::platform
