// Which proxy, if any, carries a connection to a given host: an explicit HTTP(S) or SOCKS5 proxy, a SOCKS5
// proxy named by SOCKS_SERVER / ALL_PROXY / all_proxy with its NO_PROXY bypass list, or the HTTP proxy of
// HTTP_PROXY / HTTPS_PROXY with the usual NO_PROXY rule. The decision is made here, per target, rather than
// left to libcurl, whose NO_PROXY matching differs from the rules the agent documents.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.h"
#include "runtime/error.h"

namespace qm::net {

// Reads one environment variable; none when unset. Passed in so that tests need not touch the process's.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
// The process's environment.
EnvLookup ProcessEnvironment();

enum class ProxyKind { kHttp, kHttps, kSocks5 };

// A parsed proxy address. The credentials never appear in Redacted() and are handed to libcurl apart from the
// address.
struct ProxyURL {
  ProxyKind Kind = ProxyKind::kHttp;
  std::string Host;  // name or address (IPv6 without brackets)
  int Port = 0;
  bool HasUser = false;
  std::string User, Password;  // percent-decoded

  // scheme://host:port, without credentials; what libcurl is given as the proxy.
  std::string Address() const;
  // The same, with "xxxxx@" standing for credentials when there are any; for log lines.
  std::string Redacted() const;
};

// Parses an explicit proxy setting: schemes "http", "https", "socks" and "socks5". A text that is not a URL
// yields its parse error; another scheme "unknown scheme <scheme>".
[[nodiscard]] Result<ProxyURL> ParseProxySetting(std::string_view text);

// A SOCKS5 proxy from a URL with scheme "socks" or "socks5"; any other scheme fails with
// "proxy: unknown scheme: <scheme>".
[[nodiscard]] Result<ProxyURL> FromURL(std::string_view text);

// An address range in CIDR notation.
struct IPNet {
  platform::IPAddress Base;
  int PrefixLen = 0;
  bool Contains(const platform::IPAddress& ip) const;
};
std::optional<IPNet> ParseCIDR(std::string_view text);

// Bypass rules of the SOCKS proxy taken from the environment: address ranges, single addresses, zones
// ("*.example.com": the domain and its subdomains) and exact host names.
class PerHost {
 public:
  // Adds rules from a comma-separated list; blanks around entries and empty entries are ignored.
  void AddFromString(std::string_view text);
  // True when the target host (name or IP literal) is to be reached directly.
  bool Bypass(std::string_view host) const;

 private:
  std::vector<IPNet> nets_;
  std::vector<platform::IPAddress> ips_;
  std::vector<std::string> zones_;  // each with a leading "."
  std::vector<std::string> hosts_;
};

// The NO_PROXY rule applied to HTTP proxies from the environment: "*" bypasses everything; an entry
// "example.com" covers that name and its subdomains, ".example.com" the subdomains only ("*.example.com" is
// read the same way); IP addresses and CIDR ranges match literal targets; an entry may carry ":port".
// localhost and loopback addresses are always reached directly.
class NoProxy {
 public:
  static NoProxy Parse(std::string_view text);
  bool Bypass(std::string_view host, int port) const;

 private:
  struct Domain {
    std::string Suffix;  // with a leading "."
    bool MatchBare = false;
    int Port = 0;
  };
  bool all_ = false;
  std::vector<IPNet> nets_;
  std::vector<std::pair<platform::IPAddress, int>> ips_;
  std::vector<Domain> domains_;
};

// The proxy decision for the process, made once at start-up from the "proxy-uri" setting and the environment.
class ProxyPolicy {
 public:
  // "" → no proxy (the environment is not consulted); "auto" → from the environment; else an explicit URL.
  [[nodiscard]] static Result<ProxyPolicy> FromSetting(std::string_view setting, const EnvLookup& env);

  // The proxy for a request to scheme://host:port; none for a direct connection.
  std::optional<ProxyURL> For(std::string_view scheme, std::string_view host, int port) const;
  // A log-safe description of the policy.
  std::string Describe() const;

 private:
  enum class Mode { kDirect, kFixed, kSocksEnv, kHttpEnv };
  Mode mode_ = Mode::kDirect;
  std::optional<ProxyURL> proxy_;       // kFixed, kSocksEnv; kHttpEnv: the proxy for http targets
  std::optional<ProxyURL> httpsProxy_;  // kHttpEnv: the proxy for https targets
  std::optional<PerHost> socksBypass_;
  NoProxy noProxy_;
};

}  // namespace qm::net
