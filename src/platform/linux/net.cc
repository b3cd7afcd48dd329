/*
 * Converts IP addresses between text, resolver results and a 4- or 16-byte value, and asks the
 * system about its network interfaces. IPv6 bytes from ParseIP and LookupHost pass through FromV6,
 * so an IPv4-mapped address compares equal to the plain IPv4 one. Interfaces formats its addresses
 * straight from the system's structures, without that step. The functions share no state.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qm::platform {

bool IPAddress::IsUnspecified() const {
  // Without this check all_of over an empty range would return true for "no address".
  if (len == 0) return false;
  return std::all_of(b.begin(), b.begin() + len, [](uint8_t c) { return c == 0; });
}

namespace {
IPAddress FromV6(const uint8_t* p) {
  IPAddress ip;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(p, kMapped, 12) == 0) {
    ip.len = 4;
    std::memcpy(ip.b.data(), p + 12, 4);
  } else {
    ip.len = 16;
    std::memcpy(ip.b.data(), p, 16);
  }
  return ip;
}

int PrefixLen(const sockaddr* mask) {
  if (!mask) return 0;
  const uint8_t* p;
  size_t n;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; i++) bits += __builtin_popcount(p[i]);
  return bits;
}
}  // namespace

std::optional<IPAddress> ParseIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string t(text);
  IPAddress ip;
  if (inet_pton(AF_INET, t.c_str(), ip.b.data()) == 1) {
    ip.len = 4;
    return ip;
  }
  uint8_t v6[16];
  if (inet_pton(AF_INET6, t.c_str(), v6) == 1) return FromV6(v6);
  return std::nullopt;
}

std::string IPString(const IPAddress& ip) {
  if (ip.len == 4) return fmt::format("{}.{}.{}.{}", ip.b[0], ip.b[1], ip.b[2], ip.b[3]);
  if (ip.len == 16) return FormatIPv6(ip.b.data());
  return "<nil>";
}

std::string FormatIPv6(const uint8_t addr[16]) {
  char text[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET6, addr, text, sizeof text)) return "?";
  return text;
}

Result<std::vector<IPAddress>> LookupHost(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res); rc != 0) {
    return Error(fmt::format("lookup {}: {}", name, gai_strerror(rc)));
  }
  std::vector<IPAddress> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    IPAddress ip;
    if (a->ai_family == AF_INET) {
      ip.len = 4;
      std::memcpy(ip.b.data(), &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
    } else if (a->ai_family == AF_INET6) {
      ip = FromV6(reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr));
    } else {
      continue;
    }
    // Drops repeats but keeps the resolver's order.
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  freeaddrinfo(res);
  return out;
}

Result<std::vector<Interface>> Interfaces() {
  std::vector<Interface> out;
  struct if_nameindex* names = ::if_nameindex();
  if (!names) return Error(fmt::format("if_nameindex: {}", std::strerror(errno)));
  for (struct if_nameindex* n = names; n->if_index != 0 && n->if_name != nullptr; n++) {
    // Taking the names first keeps interfaces without an address in the result, with an empty
    // list.
    out.push_back(Interface{n->if_name, {}});
  }
  ::if_freenameindex(names);
  ifaddrs* addrs = nullptr;
  if (getifaddrs(&addrs) != 0) return Error(fmt::format("getifaddrs: {}", std::strerror(errno)));
  for (ifaddrs* a = addrs; a; a = a->ifa_next) {
    // ifa_addr is null for an interface that has no address.
    if (!a->ifa_addr || !a->ifa_name) continue;
    const int fam = a->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* src = fam == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr);
    inet_ntop(fam, src, text, sizeof text);
    auto it = std::find_if(out.begin(), out.end(), [&](const Interface& i) { return i.name == a->ifa_name; });
    // An interface added between the two system calls is not in the list yet. The push may move
    // the elements, so the iterator is taken again afterwards.
    if (it == out.end()) {
      out.push_back({a->ifa_name, {}});
      it = out.end() - 1;
    }
    it->addrs.push_back(fmt::format("{}/{}", text, PrefixLen(a->ifa_netmask)));
  }
  freeifaddrs(addrs);
  return out;
}

Result<InterfaceState> GetInterfaceState(const std::string& name) {
  // The name must leave room for the terminating zero in ifr_name: with IFNAMSIZ at 16, at most 15
  // bytes.
  if (name.empty() || name.size() >= IFNAMSIZ) return Error(fmt::format("no interface {}", name));
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(fmt::format("socket: {}", std::strerror(errno)));
  ifreq req{};
  std::memcpy(req.ifr_name, name.data(), name.size());
  const int rc = ::ioctl(fd, SIOCGIFFLAGS, &req);
  // Saved first because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Error(fmt::format("interface {}: {}", name, std::strerror(err)));
  return InterfaceState{(req.ifr_flags & IFF_UP) != 0, (req.ifr_flags & IFF_RUNNING) != 0};
}

}  // namespace qm::platform
