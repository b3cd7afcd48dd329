// The outbound network of the process: the HTTPS transport every API request uses, with its time limits,
// its proxy decision and the root certificates it trusts. NetSetup builds it once at start-up and installs it
// as the process-wide default; MakeTransport builds one without installing it (tests, tools).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/http.h"
#include "delivery/proxy.h"
#include "runtime/error.h"

namespace qm::net {

// Debian's bundle of the operating system's trusted roots and the folder of hashed links beside it.
inline constexpr std::string_view kOsCaBundle = "/etc/ssl/certs/ca-certificates.crt";
inline constexpr std::string_view kOsCaDir = "/etc/ssl/certs";

struct NetLimits {
  std::chrono::milliseconds Request{std::chrono::seconds(60)};  // the whole exchange
  std::chrono::milliseconds Connect{std::chrono::seconds(60)};  // the TCP connection
  // libcurl bounds the whole connection phase (TCP, proxy handshake, TLS) with a single limit, so that phase
  // gets the smaller of Connect and TlsHandshake; a handshake that runs out of it is "TLS handshake timeout".
  std::chrono::milliseconds TlsHandshake{std::chrono::seconds(20)};
  std::chrono::seconds KeepAlive{60};
  size_t MaxResponseBytes = kMaxApiResponseBytes;  // a larger response body is an error, not a memory hazard
};

struct NetOptions {
  std::string Proxy;             // "", "auto" or a proxy URL
  bool OverrideOsCerts = false;  // trust only the roots compiled into the program
  NetLimits Limits;
  EnvLookup Env = ProcessEnvironment();
  // Connections to HOST:PORT go to CONNECT-HOST:CONNECT-PORT instead, in libcurl's "HOST:PORT:CONNECT-HOST:
  // CONNECT-PORT" form; the name stays the one checked against the certificate and the proxy rules. For tests
  // that give a loopback peer a name.
  std::vector<std::string> ConnectTo;
};

[[nodiscard]] Result<std::shared_ptr<HttpTransport>> MakeTransport(const NetOptions& options);

// Builds the transport and installs it as the process-wide default. Errors: an unusable proxy setting.
[[nodiscard]] Error NetSetup(const NetOptions& options);

// The process-wide transport: the one NetSetup installed, or a direct one trusting the system's roots.
std::shared_ptr<HttpTransport> DefaultTransport();

// The root certificates compiled into the program (PEM), and the number of certificates they parse into.
std::string_view EmbeddedRootsPem();
// Checks the embedded roots once per process and returns their count; a bundle without a single readable
// certificate is a build defect and ends the program ("invalid PEM").
int LoadCaRootCerts();

}  // namespace qm::net
