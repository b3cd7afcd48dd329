/*
 * Serves the metrics page over libmicrohttpd. Endpoint::Start parses the listen address, fills a
 * socket address and starts a daemon that passes its State to State::Handle on each request.
 * Handle negotiates the format, takes the page from a small per-format cache and replies with a
 * copy of it. The daemon holds a plain pointer to State, so State has to outlive it: the
 * destructor stops the daemon before the State is released.
 */
#include "web/endpoint.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <atomic>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>

#include "log/log.h"
#include "platform/net.h"

namespace qm::web {

namespace {

constexpr std::string_view kIndexPage =
    "<!DOCTYPE html>\n<html><head><title>qm-mysql-query</title></head><body>\n"
    "<h1>qm-mysql-query</h1>\n<p>Statement metrics of the MySQL server this agent watches: "
    "<a href=\"/metrics\">/metrics</a></p>\n</body></html>\n";

// A message longer than 511 characters is cut to fit the buffer.
void MhdLog(void*, const char* fmt, va_list ap) {
  char line[512];
  std::vsnprintf(line, sizeof line, fmt, ap);
  std::string_view text(line);
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  log::Debugf("web: {}", text);
}

}  // namespace

struct Endpoint::State {
  EndpointOptions options;
  PageBuilder build;
  MHD_Daemon* daemon = nullptr;
  sockaddr_storage addr{};
  // Atomic because PagesBuilt may be called from another thread while the server's thread counts;
  // relaxed order is enough, since the count guards no other data.
  std::atomic<uint64_t> built{0};
  // The last page built per format, reused within kRebuildInterval. Only the server's thread uses it.
  struct Cached {
    std::string page;
    std::chrono::steady_clock::time_point at;
    bool valid = false;
  };
  // Indexed by the numeric value of Format, so each enumerator has to stay below 3.
  Cached cache[3];

  // The reference stays good only until the next build of the same format, which overwrites the
  // string in place.
  const std::string& page(Format f) {
    Cached& c = cache[static_cast<int>(f)];
    const auto now = std::chrono::steady_clock::now();
    // With a 200 ms interval, a page built at 0 ms is served again at 150 ms and rebuilt at 200
    // ms. The time is taken before the build, so the build's own duration counts towards the
    // interval.
    if (!c.valid || now - c.at >= kRebuildInterval) {
      c.page = build(f);
      c.at = now;
      c.valid = true;
      built.fetch_add(1, std::memory_order_relaxed);
    }
    return c.page;
  }

  // The body is copied because a cached page can be rebuilt while a slow client is still reading
  // the old one. Destroying the response drops only this reference; the queued connection keeps
  // its own. MHD_NO makes the library close the connection.
  static MHD_Result Reply(MHD_Connection* conn, unsigned status, std::string_view body, std::string_view type) {
    MHD_Response* r =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, std::string(type).c_str());
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    const MHD_Result ret = MHD_queue_response(conn, status, r);
    MHD_destroy_response(r);
    return ret;
  }

  static MHD_Result Handle(void* cls, MHD_Connection* conn, const char* url, const char* method, const char*,
                           const char*, size_t* uploadSize, void** reqCls) {
    auto* s = static_cast<State*>(cls);
    const std::string_view m(method);
    // HEAD takes the same path as GET; the library leaves the body out of the answer itself.
    if (m != MHD_HTTP_METHOD_GET && m != MHD_HTTP_METHOD_HEAD) {
      // A body is not read: the connection is closed after the answer.
      *uploadSize = 0;
      return Reply(conn, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed\n", "text/plain; charset=utf-8");
    }
    (void)reqCls;
    const std::string_view path(url);
    if (path == "/metrics") {
      const char* accept = MHD_lookup_connection_value(conn, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT);
      // A request without an Accept header gives null here, which Negotiate gets as an empty
      // string and answers with the text format.
      const Format f = Negotiate(accept ? accept : "", s->options.protobuf);
      return Reply(conn, MHD_HTTP_OK, s->page(f), ContentType(f));
    }
    if (path == "/") return Reply(conn, MHD_HTTP_OK, kIndexPage, "text/html; charset=utf-8");
    return Reply(conn, MHD_HTTP_NOT_FOUND, "not found\n", "text/plain; charset=utf-8");
  }
};

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  ListenAddress out;
  std::string_view host, port;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Error::Format("web-listen-address {}: expected [IPv6 address]:port", text);
    }
    // For "[::1]:9104" the bracket closes at index 4: the host is the 3 characters from index 1,
    // the port starts at index 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // Splits at the last colon, so colons further left stay in the host.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return Error::Format("web-listen-address {}: expected host:port", text);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // The number has to use up the whole port text: "80x" stops early and is refused, as is 65536.
  // Port 0 passes and lets the system pick a free port, which Port then reports.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p > 65535) {
    return Error::Format("web-listen-address {}: bad port", text);
  }
  out.port = static_cast<uint16_t>(p);
  if (host.empty()) return out;
  if (auto ip = platform::ParseIP(host)) {
    out.host = platform::IPString(*ip);
    return out;
  }
  auto found = platform::LookupHost(std::string(host));
  if (!found.Ok() || found->empty()) {
    return Error::Format("web-listen-address {}: cannot resolve {}", text, host);
  }
  out.host = platform::IPString(found->front());
  return out;
}

Result<std::unique_ptr<Endpoint>> Endpoint::Start(const EndpointOptions& options, PageBuilder build) {
  auto where = ParseListenAddress(options.listenAddress);
  if (!where.Ok()) return where.Err();
  auto s = std::make_unique<State>();
  s->options = options;
  s->build = std::move(build);
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ERROR_LOG;
  std::optional<platform::IPAddress> ip;
  if (!where->host.empty()) ip = platform::ParseIP(where->host);
  // The library chooses the socket's family from MHD_USE_IPv6, so the flag and the family in the
  // address have to agree.
  if (ip && !ip->IsV4()) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&s->addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(where->port);
    std::memcpy(&a6->sin6_addr, ip->b.data(), 16);
    flags |= MHD_USE_IPv6;
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&s->addr);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(where->port);
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    if (ip) std::memcpy(&a4->sin_addr, ip->b.data(), 4);
  }
  // The options are read as C varargs, so each value needs the exact type the library expects,
  // hence the cast and 16u. A request can reach Handle before this call returns, so options and
  // build are set earlier.
  s->daemon = MHD_start_daemon(
      flags, where->port, nullptr, nullptr, &State::Handle, s.get(), MHD_OPTION_SOCK_ADDR, &s->addr,
      MHD_OPTION_CONNECTION_LIMIT, options.maxConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      options.maxConnectionsPerClient, MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(options.timeout.count()),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, options.maxRequestBytes, MHD_OPTION_LISTEN_BACKLOG_SIZE, 16u,
      MHD_OPTION_EXTERNAL_LOGGER, &MhdLog, nullptr, MHD_OPTION_END);
  if (!s->daemon) {
    return Error::Format("web-listen-address {}: cannot listen there (address in use or not local?)",
                         options.listenAddress);
  }
  return std::unique_ptr<Endpoint>(new Endpoint(std::move(s)));
}

Endpoint::Endpoint(std::unique_ptr<State> s) : s_(std::move(s)) {}

Endpoint::~Endpoint() {
  if (s_ && s_->daemon) MHD_stop_daemon(s_->daemon);
}

uint16_t Endpoint::Port() const {
  const MHD_DaemonInfo* info = MHD_get_daemon_info(s_->daemon, MHD_DAEMON_INFO_BIND_PORT);
  return info ? info->port : 0;
}

uint64_t Endpoint::PagesBuilt() const { return s_->built.load(std::memory_order_relaxed); }

}  // namespace qm::web
