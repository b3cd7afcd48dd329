/*
 * Decides which proxy, if any, a connection goes through. ProxyPolicy::FromSetting turns the
 * setting, or the environment for "auto", into a policy with one mode; For then answers for each
 * target and Describe words the choice for the log, both only reading the policy. Two bypass lists
 * serve the two kinds of environment proxy: PerHost for SOCKS and NoProxy for the HTTP variables.
 * They share the comma splitting and CIDR parsing but match differently: NoProxy knows ports and
 * "*" and lets a plain name cover its subdomains, while PerHost takes a plain name exactly.
 */
#include "delivery/proxy.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "platform/process.h"

namespace qm::net {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The pieces are views into text, which must outlive them. Empty pieces are dropped, so "a, ,b"
// gives "a" and "b".
std::vector<std::string_view> SplitCommas(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t comma = text.find(',');
    std::string_view piece = Trim(text.substr(0, comma));
    if (!piece.empty()) out.push_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// One part of a parsed URL, percent-decoded where asked; empty when absent.
std::string UrlPart(CURLU* u, CURLUPart part, unsigned flags) {
  char* v = nullptr;
  // libcurl reports an absent part as an error code, which becomes an empty string here.
  if (curl_url_get(u, part, &v, flags) != CURLUE_OK || v == nullptr) return {};
  std::string out(v);
  curl_free(v);
  return out;
}

struct ParsedURL {
  std::string Scheme, Host, User, Password;
  bool HasUser = false;
  int Port = 0;  // 0 when absent
};

// Parses a URL of any scheme. The text itself is not repeated in the error: it may carry a password.
Result<ParsedURL> ParseURL(std::string_view text) {
  // The owner frees the handle on every return, the error paths included.
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return Error("out of memory");
  const std::string s(text);
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Error::Format("invalid proxy URL: {}", curl_url_strerror(rc));
  ParsedURL p;
  p.Scheme = Lower(UrlPart(u.get(), CURLUPART_SCHEME, 0));
  p.Host = UrlPart(u.get(), CURLUPART_HOST, CURLU_URLDECODE);
  // Hosts are kept without brackets; ProxyURL::Address puts them back for IPv6.
  if (p.Host.size() >= 2 && p.Host.front() == '[' && p.Host.back() == ']') p.Host = p.Host.substr(1, p.Host.size() - 2);
  // No default port is asked for, so an absent one stays 0 and MakeProxy can choose by kind.
  const std::string port = UrlPart(u.get(), CURLUPART_PORT, 0);
  if (!port.empty()) std::from_chars(port.data(), port.data() + port.size(), p.Port);
  char* user = nullptr;
  if (curl_url_get(u.get(), CURLUPART_USER, &user, CURLU_URLDECODE) == CURLUE_OK && user != nullptr) {
    p.HasUser = true;
    p.User = user;
    curl_free(user);
    p.Password = UrlPart(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  }
  return p;
}

ProxyURL MakeProxy(ProxyKind kind, ParsedURL p) {
  ProxyURL out;
  out.Kind = kind;
  out.Host = std::move(p.Host);
  out.Port = p.Port != 0 ? p.Port : kind == ProxyKind::kHttp ? 80 : kind == ProxyKind::kHttps ? 443 : 1080;
  out.HasUser = p.HasUser;
  out.User = std::move(p.User);
  out.Password = std::move(p.Password);
  return out;
}

bool IsLoopback(const platform::IPAddress& ip) {
  if (ip.IsV4()) return ip.b[0] == 127;
  static const std::array<uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.len == 16 && ip.b == kLoopback6;
}

// Splits "host:port" (or "[v6]:port"); port 0 when there is none. A bare IPv6 address has no port.
std::pair<std::string_view, int> SplitHostPort(std::string_view entry) {
  // "[::1]:8080" gives "::1" and 8080, and "[::1]" alone gives port 0.
  if (!entry.empty() && entry.front() == '[') {
    const size_t close = entry.find(']');
    if (close != std::string_view::npos) {
      int port = 0;
      if (close + 1 < entry.size() && entry[close + 1] == ':') {
        std::from_chars(entry.data() + close + 2, entry.data() + entry.size(), port);
      }
      return {entry.substr(1, close - 1), port};
    }
  }
  const size_t colon = entry.rfind(':');
  // A first colon that is not also the last means a bare IPv6 address, so "::1" comes back whole
  // while "host:8080" is split.
  if (colon == std::string_view::npos || entry.find(':') != colon) return {entry, 0};
  int port = 0;
  std::from_chars(entry.data() + colon + 1, entry.data() + entry.size(), port);
  return {entry.substr(0, colon), port};
}

}  // namespace

EnvLookup ProcessEnvironment() {
  return [](const std::string& name) { return platform::Getenv(name); };
}

std::string ProxyURL::Address() const {
  // With "socks5h" libcurl passes the host name to the proxy for resolving instead of looking it
  // up locally.
  const char* scheme = Kind == ProxyKind::kHttp ? "http" : Kind == ProxyKind::kHttps ? "https" : "socks5h";
  // Only an IPv6 address has a colon in the host, and without brackets its colons would run into
  // the port.
  const bool v6 = Host.find(':') != std::string::npos;
  return v6 ? fmt::format("{}://[{}]:{}", scheme, Host, Port) : fmt::format("{}://{}:{}", scheme, Host, Port);
}

std::string ProxyURL::Redacted() const {
  std::string a = Address();
  if (!HasUser) return a;
  // Address() carries no credentials, so the marker inserted after "://" only shows that some are
  // set.
  const size_t start = a.find("://") + 3;
  return a.insert(start, "xxxxx@");
}

// Accepts HTTP, HTTPS and SOCKS proxies. SOCKS text goes on to FromURL, which parses it again and
// adds the length limits of that protocol.
Result<ProxyURL> ParseProxySetting(std::string_view text) {
  auto p = ParseURL(text);
  if (!p) return p.Err();
  const std::string& scheme = p->Scheme;
  if (scheme == "http") return MakeProxy(ProxyKind::kHttp, std::move(*p));
  if (scheme == "https") return MakeProxy(ProxyKind::kHttps, std::move(*p));
  if (scheme == "socks" || scheme == "socks5") return FromURL(text);
  return Error("unknown scheme " + scheme);
}

// Takes SOCKS URLs only. FromSetting relies on the error for other schemes to pass over a variable
// that names an HTTP proxy.
Result<ProxyURL> FromURL(std::string_view text) {
  auto p = ParseURL(text);
  if (!p) return p.Err();
  if (p->Scheme != "socks" && p->Scheme != "socks5") return Error("proxy: unknown scheme: " + p->Scheme);
  // SOCKS5 sends each length in a single byte, so 255 is the most it can carry; the sizes are
  // those after percent-decoding.
  if (p->HasUser && (p->User.size() > 255 || p->Password.size() > 255)) {
    return Error("proxy: SOCKS5 user name or password longer than 255 bytes");
  }
  return MakeProxy(ProxyKind::kSocks5, std::move(*p));
}

bool IPNet::Contains(const platform::IPAddress& ip) const {
  if (ip.len != Base.len) return false;
  int bits = PrefixLen;
  for (size_t i = 0; i < ip.len && bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((ip.b[i] & mask) != (Base.b[i] & mask)) return false;
  }
  return true;
}

std::optional<IPNet> ParseCIDR(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = platform::ParseIP(text.substr(0, slash));
  if (!ip) return std::nullopt;
  const std::string_view lenText = text.substr(slash + 1);
  int len = -1;
  const auto [end, ec] = std::from_chars(lenText.data(), lenText.data() + lenText.size(), len);
  if (ec != std::errc() || end != lenText.data() + lenText.size()) return std::nullopt;
  // An IPv4 range written in IPv6 form ("::ffff:10.0.0.0/104") comes back in 4 bytes: shift its prefix.
  const bool v6Text = text.substr(0, slash).find(':') != std::string_view::npos;
  if (ip->IsV4() && v6Text) len -= 96;
  const int maxLen = ip->IsV4() ? 32 : 128;
  if (len < 0 || len > maxLen) return std::nullopt;
  return IPNet{*ip, len};
}

// The order of the tests decides what a piece means: a slash makes it a range, then come an
// address, a "*." zone and last an exact host name. A range that does not parse is left out.
void PerHost::AddFromString(std::string_view text) {
  for (std::string_view piece : SplitCommas(text)) {
    if (piece.find('/') != std::string_view::npos) {
      if (auto net = ParseCIDR(piece)) nets_.push_back(*net);
      continue;
    }
    if (auto ip = platform::ParseIP(piece)) {
      ips_.push_back(*ip);
      continue;
    }
    if (piece.starts_with("*.")) {
      // Dropping only the star keeps the leading dot: "*.Example.com" is stored as ".example.com".
      zones_.push_back(Lower(piece.substr(1)));
      continue;
    }
    if (piece.ends_with('.')) piece.remove_suffix(1);
    hosts_.push_back(Lower(piece));
  }
}

// An address is checked against the ranges and addresses only, a name against the zones and hosts
// only. Names are not resolved, so one that points into a listed range does not match.
bool PerHost::Bypass(std::string_view hostIn) const {
  if (auto ip = platform::ParseIP(hostIn)) {
    for (const IPNet& n : nets_) {
      if (n.Contains(*ip)) return true;
    }
    return std::find(ips_.begin(), ips_.end(), *ip) != ips_.end();
  }
  std::string host = Lower(hostIn);
  if (host.ends_with('.')) host.pop_back();
  // The dot at the start of a zone keeps "badexample.com" from matching ".example.com".
  for (const std::string& zone : zones_) {
    // ".example.com" covers example.com itself and every name below it.
    if (host.ends_with(zone) || host == std::string_view(zone).substr(1)) return true;
  }
  return std::find(hosts_.begin(), hosts_.end(), host) != hosts_.end();
}

// Sorts each entry into ranges, addresses or domains, the last two with an optional port where 0
// stands for any port.
NoProxy NoProxy::Parse(std::string_view text) {
  NoProxy np;
  for (std::string_view piece : SplitCommas(text)) {
    if (piece == "*") {
      np.all_ = true;
      continue;
    }
    if (piece.find('/') != std::string_view::npos) {
      if (auto net = ParseCIDR(piece)) np.nets_.push_back(*net);
      continue;
    }
    auto [host, port] = SplitHostPort(piece);
    if (auto ip = platform::ParseIP(host)) {
      np.ips_.emplace_back(*ip, port);
      continue;
    }
    if (host.empty()) continue;
    std::string h = Lower(host);
    // "*.example.com" and ".example.com" end up the same and cover only the names below it. Plain
    // "example.com" also gets a leading dot, but with MatchBare set it covers the name itself too.
    if (h.starts_with("*.")) h.erase(0, 1);
    if (h.ends_with('.')) h.pop_back();
    if (h.starts_with('.')) {
      np.domains_.push_back({h, false, port});
    } else {
      np.domains_.push_back({"." + h, true, port});
    }
  }
  return np;
}

// localhost and loopback addresses are reached directly whatever the list says, even when it is
// empty. The remaining rules apply in turn, and one match is enough.
bool NoProxy::Bypass(std::string_view hostIn, int port) const {
  std::string host = Lower(hostIn);
  if (host == "localhost") return true;
  if (auto ip = platform::ParseIP(host)) {
    if (IsLoopback(*ip)) return true;
    if (all_) return true;
    for (const IPNet& n : nets_) {
      if (n.Contains(*ip)) return true;
    }
    for (const auto& [addr, p] : ips_) {
      if (addr == *ip && (p == 0 || p == port)) return true;
    }
    // An address ends here, as the domain suffixes below are meant for names.
    return false;
  }
  if (all_) return true;
  if (host.ends_with('.')) host.pop_back();
  for (const Domain& d : domains_) {
    if (d.Port != 0 && d.Port != port) continue;
    // The entry "example.com:8443" matches example.com and api.example.com on port 8443, but
    // neither on 443, and "notexample.com" lacks the dot before the suffix.
    if (host.ends_with(d.Suffix) || (d.MatchBare && host == std::string_view(d.Suffix).substr(1))) return true;
  }
  return false;
}

namespace {

// A variable set to an empty value counts as unset, so the lower-case name is then tried.
std::string FirstSet(const EnvLookup& env, const char* upper, const char* lower) {
  auto v = env(upper);
  if (v && !v->empty()) return *v;
  v = env(lower);
  return v ? *v : std::string();
}

// An HTTP proxy from HTTP_PROXY or HTTPS_PROXY: "http://" is assumed when the value names no scheme.
Result<std::optional<ProxyURL>> EnvHttpProxy(const std::string& value, const char* variable) {
  // An unset variable is a success without a proxy, which callers can tell apart from an unusable
  // value.
  if (value.empty()) return std::optional<ProxyURL>();
  const std::string url = value.find("://") == std::string::npos ? "http://" + value : value;
  // The same parser as for the fixed setting, so these variables may name a SOCKS proxy too.
  auto p = ParseProxySetting(url);
  if (!p) return Error::Format("invalid proxy address in {}: {}", variable, p.Err().Message());
  return std::optional<ProxyURL>(std::move(*p));
}

}  // namespace

// An empty setting returns at once without reading the environment. A fixed proxy gets no bypass
// list; only "auto" reads NO_PROXY.
Result<ProxyPolicy> ProxyPolicy::FromSetting(std::string_view setting, const EnvLookup& env) {
  ProxyPolicy policy;
  if (setting.empty()) return policy;
  if (setting != "auto") {
    auto p = ParseProxySetting(setting);
    if (!p) return p.Err();
    policy.mode_ = Mode::kFixed;
    policy.proxy_ = std::move(*p);
    return policy;
  }
  // A SOCKS proxy named by the environment carries every connection, except those its bypass list names.
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    auto value = env(name);
    if (!value || value->empty()) continue;
    auto p = FromURL(*value);
    if (!p) continue;  // not a SOCKS URL: tried no further
    policy.mode_ = Mode::kSocksEnv;
    policy.proxy_ = std::move(*p);
    const std::string noProxy = FirstSet(env, "NO_PROXY", "no_proxy");
    if (!noProxy.empty()) {
      // The list is created only when there is text for it, which is how Describe knows whether to
      // mention one.
      policy.socksBypass_.emplace();
      policy.socksBypass_->AddFromString(noProxy);
    }
    return policy;
  }
  // Otherwise the HTTP proxy variables. HTTPS requests use HTTPS_PROXY when it is set and HTTP_PROXY when not.
  auto http = EnvHttpProxy(FirstSet(env, "HTTP_PROXY", "http_proxy"), "HTTP_PROXY");
  // Unlike the SOCKS variables above, an unusable value here stops the set-up with an error.
  if (!http) return http.Err();
  auto https = EnvHttpProxy(FirstSet(env, "HTTPS_PROXY", "https_proxy"), "HTTPS_PROXY");
  if (!https) return https.Err();
  policy.mode_ = Mode::kHttpEnv;
  policy.proxy_ = std::move(*http);
  // proxy_ must be assigned before this line, since the fallback copies it.
  policy.httpsProxy_ = https->has_value() ? std::move(*https) : policy.proxy_;
  policy.noProxy_ = NoProxy::Parse(FirstSet(env, "NO_PROXY", "no_proxy"));
  return policy;
}

// Asked once for each request; no value means a direct connection. In fixed mode every target gets
// the proxy, localhost included.
std::optional<ProxyURL> ProxyPolicy::For(std::string_view scheme, std::string_view host, int port) const {
  switch (mode_) {
    case Mode::kDirect:
      return std::nullopt;
    case Mode::kFixed:
      return proxy_;
    case Mode::kSocksEnv:
      // The port is not passed on because PerHost has no rules about ports.
      if (socksBypass_ && socksBypass_->Bypass(host)) return std::nullopt;
      return proxy_;
    case Mode::kHttpEnv: {
      const std::optional<ProxyURL>& p = scheme == "https" ? httpsProxy_ : proxy_;
      if (!p || noProxy_.Bypass(host, port)) return std::nullopt;
      return p;
    }
  }
  return std::nullopt;
}

// Meant for the log, so each proxy is printed through Redacted.
std::string ProxyPolicy::Describe() const {
  switch (mode_) {
    case Mode::kDirect:
      return "no proxy";
    case Mode::kFixed:
      return "proxy " + proxy_->Redacted();
    case Mode::kSocksEnv:
      return "SOCKS proxy " + proxy_->Redacted() + " from the environment" +
             (socksBypass_ ? " with a bypass list" : "");
    case Mode::kHttpEnv:
      // FromSetting copies the HTTP proxy into an unset httpsProxy_, so both are empty only when
      // neither variable was set. If the two differ, the HTTPS one is named.
      if (!proxy_ && !httpsProxy_) return "no proxy (none in the environment)";
      return "HTTP proxy " + (httpsProxy_ ? httpsProxy_->Redacted() : proxy_->Redacted()) + " from the environment";
  }
  return {};
}

}  // namespace qm::net
