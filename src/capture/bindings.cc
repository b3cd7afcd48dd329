#include "capture/bindings.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "log/log.h"

namespace qm::capture {

namespace {

std::optional<uint16_t> ParsePort(std::string_view s) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

std::string EndpointText(const IPAddress& ip, uint16_t port) {
  if (ip.IsV4()) return fmt::format("{}:{}", platform::IPString(ip), port);
  return fmt::format("[{}]:{}", platform::IPString(ip), port);
}

// Logs at INFO unless quiet.
template <typename... A>
void Say(bool quiet, log::Fmt<A...> f, A&&... args) {
  if (!quiet) log::Printf(f, std::forward<A>(args)...);
}

std::string AddrList(const std::vector<std::string>& addrs) { return "[" + Join(addrs, " ") + "]"; }

}  // namespace

std::string TcpEndpoint::String() const { return EndpointText(ip, port); }

std::optional<IPAddress> GetIP(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    if (text.size() < 2 || text.back() != ']') return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  return platform::ParseIP(text);
}

std::string GetIPStr(std::string_view text) {
  auto ip = GetIP(text);
  return ip ? platform::IPString(*ip) : std::string();
}

IPAndPort getIPandPort(std::string_view text, bool relaxed) {
  if (text.size() < 4 && !(relaxed && text.size() == 3)) return {};
  if (text.front() == '[') {
    auto parts = Split(text.substr(1), "]:");
    if (parts.size() != 2 || parts[0].size() < 2 || parts[1].empty()) return {};
    auto port = ParsePort(parts[1]);
    auto ip = GetIP(parts[0]);
    if (!port || !ip) return {};
    return {ip, *port};
  }
  auto parts = Split(text, ":");
  if (parts.size() == 2 && parts[0].size() >= 7 && !parts[1].empty()) {
    auto port = ParsePort(parts[1]);
    auto ip = GetIP(parts[0]);
    if (!port || !ip) return {};
    return {ip, *port};
  }
  if (relaxed && parts.size() == 2 && parts[0] == "0" && !parts[1].empty()) {
    auto port = ParsePort(parts[1]);
    if (!port) return {};
    return {GetIP("::"), *port};
  }
  if (parts.size() >= 3) {
    size_t last = text.rfind(':');
    auto port = ParsePort(text.substr(last + 1));
    auto ip = GetIP(text.substr(0, last));
    if (!port || !ip) return {};
    return {ip, *port};
  }
  return {};
}

IPAndPort GetIPandPort(std::string_view text) { return getIPandPort(text, false); }

std::string GetBindStr(std::string_view text) {
  IPAndPort r = getIPandPort(text, true);
  if (!r.ip) return {};
  return EndpointText(*r.ip, r.port);
}

std::pair<std::string, uint16_t> splitHostAndPort(std::string_view text) {
  if (text.find_first_of("[] ,@!") != std::string_view::npos) return {"", 0};
  auto parts = Split(text, ":");
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) return {"", 0};
  auto port = ParsePort(parts[1]);
  if (!port) return {"", 0};
  return {std::string(parts[0]), *port};
}

std::vector<std::string> GetOrResolveBindStr(std::string_view text) {
  if (std::string s = GetBindStr(text); !s.empty()) return {s};
  auto [host, port] = splitHostAndPort(text);
  if (host.empty()) return {};
  auto addrs = platform::LookupHost(host);
  if (!addrs.Ok()) return {};
  std::vector<std::string> out;
  for (const IPAddress& ip : *addrs) {
    std::string t = platform::IPString(ip);
    if (GetIPStr(t).empty()) continue;
    out.push_back(t.find(':') == std::string::npos ? fmt::format("{}:{}", t, port) : fmt::format("[{}]:{}", t, port));
  }
  return out;
}

std::string Bindings::GetBinds() const { return Join(bind, ","); }

bool Bindings::RequiresIPv6() const {
  return std::any_of(bind.begin(), bind.end(), [](const std::string& b) { return b.starts_with("["); });
}

std::string Bindings::String() const { return ns.empty() ? GetBinds() : ns + "@(" + GetBinds() + ")"; }

std::optional<Bindings> ParseBindings(std::string_view text, bool resolve) {
  Bindings b;
  if (text.find('@') != std::string_view::npos) {
    auto parts = Split(text, "@(");
    if (parts.size() != 2 || parts[0].empty() || parts[1].size() < 2 || parts[1].back() != ')') return std::nullopt;
    b.ns = std::string(parts[0]);
    text = parts[1].substr(0, parts[1].size() - 1);
  }
  for (std::string_view item : Split(text, ",")) {
    if (resolve) {
      auto list = GetOrResolveBindStr(item);
      if (list.empty()) return std::nullopt;
      b.bind.insert(b.bind.end(), list.begin(), list.end());
    } else {
      std::string s = GetBindStr(item);
      if (s.empty()) return std::nullopt;
      b.bind.push_back(std::move(s));
    }
  }
  if (b.bind.empty()) return std::nullopt;
  return b;
}

bool SetupNetNamespace(const Bindings* b) { return !b || b->ns.empty(); }

InterfaceSource& Interfaces() {
  static InterfaceSource source = platform::Interfaces;
  return source;
}

Result<std::vector<std::string>> NetworkDevices() {
  auto ifs = Interfaces()();
  if (!ifs.Ok()) return Error(fmt::format("Cannot list network interfaces: {}", ifs.Err().Message()));
  std::vector<std::string> names;
  for (const auto& i : *ifs) log::Debugf("Keeping interface: {{{} {}}}", i.name, AddrList(i.addrs));
  for (const auto& i : *ifs) {
    log::Debug("Monitoring interface:", i.name);
    names.push_back(i.name);
  }
  return names;
}

std::vector<TcpEndpoint> DenormalizeBindings(std::string_view csv, bool supportIPv6, bool quiet,
                                             const std::string& device) {
  Say(quiet, "bindingscsv {} iface {}", csv, device);
  std::vector<std::string> addrs;
  if (device == kTestDevice) {
    addrs = {"127.0.0.1/8", "::1/128"};
    Say(quiet, "testing device addr: {}", AddrList(addrs));
  } else {
    auto ifs = Interfaces()();
    if (device == "any") {
      if (ifs.Ok()) {
        for (const auto& i : *ifs) addrs.insert(addrs.end(), i.addrs.begin(), i.addrs.end());
      }
      if (!ifs.Ok() || addrs.empty()) {
        if (!quiet) log::Print("error retrieving all addresses", ifs.Ok() ? Error("no addresses") : ifs.Err());
        return {};
      }
      Say(quiet, "all addresses: {}", AddrList(addrs));
    } else {
      const platform::Interface* found = nullptr;
      if (ifs.Ok()) {
        for (const auto& i : *ifs) {
          if (i.name == device) found = &i;
        }
      }
      if (!found) {
        Say(quiet, "no iface matches {}", device);
        return {};
      }
      addrs = found->addrs;
      if (addrs.empty()) {
        Say(quiet, "iface {} has no addr", device);
        return {};
      }
      Say(quiet, "iface {} has addr: {}", device, AddrList(addrs));
    }
  }

  bool v4 = false, v6 = false;
  std::vector<IPAddress> kept;
  for (const std::string& a : addrs) {
    auto ip = platform::ParseIP(std::string_view(a).substr(0, a.find('/')));
    if (!ip) continue;
    if (ip->IsV4()) {
      v4 = true;
    } else {
      v6 = true;
      if (ip->IsUnspecified()) v4 = true;
    }
    kept.push_back(*ip);
  }
  if (!v4 && !v6) {
    Say(quiet, "iface {} does not support IPv4 nor IPv6", device);
    return {};
  }

  std::vector<TcpEndpoint> eps;
  for (std::string_view text : Split(csv, ",")) {
    IPAndPort r = getIPandPort(text, true);
    if (!r.ip) {
      auto [host, port] = splitHostAndPort(text);
      auto found =
          host.empty() ? Result<std::vector<IPAddress>>(Error("invalid endpoint")) : platform::LookupHost(host);
      if (!found.Ok() || found->empty()) {
        Say(quiet, "Unable to resolve TCP address {}: {}", text,
            found.Ok() ? std::string("no addresses") : found.Err().Message());
        continue;
      }
      r = {found->front(), port};
    }
    TcpEndpoint ep{*r.ip, r.port};
    bool unspecified = ep.ip.IsUnspecified();
    if (ep.ip.IsV4()) {
      if (!v4) {
        Say(quiet, "ResolveTCPAddr {} => {} (IPv4) -- skipping (iface !IPv4)", text, ep.String());
        continue;
      }
      Say(quiet, "ResolveTCPAddr {} => {} (IPv4)", text, ep.String());
    } else if (supportIPv6 && v6) {
      Say(quiet, "ResolveTCPAddr {} => {} (IPv6)", text, ep.String());
    } else if (unspecified) {
      TcpEndpoint any4{*platform::ParseIP("0.0.0.0"), ep.port};
      Say(quiet, "ResolveTCPAddr {} => {} (IPv6) => {} (IPv4)", text, ep.String(), any4.String());
      ep = any4;
    } else {
      Say(quiet, "ResolveTCPAddr {} => {} (IPv6) -- skipping (specific IPv6)", text, ep.String());
      continue;
    }
    if (!unspecified) {
      Say(quiet, "ip {} ({})", ep.String(), ep.ip.IsV4() ? "IPv4" : "IPv6");
      eps.push_back(ep);
      continue;
    }
    Say(quiet, "tcpAddr IP IsUnspecified");
    for (const IPAddress& ip : kept) {
      const std::string t = platform::IPString(ip);
      if (ip.IsV4()) {
        Say(quiet, "if {} ip {} (IPv4)", t, t);
        eps.push_back({ip, ep.port});
      } else if (ep.ip.IsV4()) {
        Say(quiet, "if {} ip {} (IPv6) -- skipping (bind is IPv4)", t, t);
      } else if (supportIPv6) {
        Say(quiet, "if {} ip {} (IPv6)", t, t);
        eps.push_back({ip, ep.port});
      }
    }
  }
  std::map<std::string, TcpEndpoint> unique;
  for (const TcpEndpoint& e : eps) unique.emplace(e.String(), e);
  std::vector<TcpEndpoint> out;
  for (const auto& [text, e] : unique) {
    Say(quiet, "Bind: {} ({})", text, e.ip.IsV4() ? "IPv4" : "IPv6");
    out.push_back(e);
  }
  return out;
}

std::vector<std::string> getDeviceList(const std::vector<std::string>& devices) {
  if (!devices.empty()) return devices;
  auto found = NetworkDevices();
  std::vector<std::string> out = found.Ok() ? *found : std::vector<std::string>{};
  std::sort(out.begin(), out.end());
  return out;
}

std::string computeCurrentBindings(const std::vector<std::string>& devices, std::string_view binding,
                                   bool supportIPv6) {
  auto parsed = ParseBindings(binding, true);
  if (!parsed) return {};
  std::string sig;
  for (const std::string& dev : getDeviceList(devices)) {
    auto eps = DenormalizeBindings(parsed->GetBinds(), supportIPv6, true, dev);
    if (eps.empty()) continue;
    sig += dev + "-";
    for (const auto& e : eps) sig += e.String() + "-";
  }
  return sig;
}

}  // namespace qm::capture
