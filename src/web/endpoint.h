// The embedded HTTP server a scraping monitor reads the metrics page from: GET /metrics (the page in the
// format the scraper's Accept header negotiates) and GET / (a short page linking to it); every other path
// is answered 404, every other method 405.
//
// It runs on one thread of its own and never touches capture: a page is built from copies of the figures.
// Connections are bounded (in all and per client address), an idle or slow connection is closed after a
// time limit, request headers are bounded in size, and a page asked for again within kRebuildInterval is
// served from the last build, so a scraper that is slow, or one that asks too often, costs the agent little.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/error.h"
#include "web/exposition.h"

namespace qm::web {

inline constexpr std::chrono::milliseconds kRebuildInterval{200};

struct EndpointOptions {
  std::string listenAddress;  // "host:port", "[IPv6]:port", or ":port" for every IPv4 interface
  unsigned maxConnections = 16;
  unsigned maxConnectionsPerClient = 4;
  std::chrono::seconds timeout{10};  // a connection without progress for this long is closed
  size_t maxRequestBytes = 16 * 1024;
  bool protobuf = true;  // offer the protobuf format when asked for
};

// Builds the page in a format.
using PageBuilder = std::function<std::string(Format)>;

struct ListenAddress {
  std::string host;  // an IP literal; empty for every IPv4 interface
  uint16_t port = 0;
};
// "host:port", "[IPv6]:port" or ":port"; a host name is resolved to its first address.
Result<ListenAddress> ParseListenAddress(std::string_view text);

class Endpoint {
 public:
  static Result<std::unique_ptr<Endpoint>> Start(const EndpointOptions& options, PageBuilder build);
  ~Endpoint();  // stops serving
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  [[nodiscard]] uint16_t Port() const;
  // Pages built and requests answered, since start.
  [[nodiscard]] uint64_t PagesBuilt() const;

  struct State;

 private:
  explicit Endpoint(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace qm::web
