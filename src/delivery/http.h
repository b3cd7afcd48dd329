// The HTTP exchange the API client needs, apart from how it is carried: a request (method, URL, headers, an
// in-memory or streamed body) and the response (status, headers, body). The client talks to an HttpTransport
// so that the libcurl transport can be swapped for a recording one in tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "runtime/error.h"

namespace qm::net {

// The largest response body taken from the API; a longer one is an error. The largest body the API really
// sends the agent is the configuration map (every option by name with its value as text: a few kilobytes,
// some tens with long filter lists); the other answers are empty or a short JSON object. 1 MiB leaves room
// for far larger configurations while a hostile or broken peer cannot make the agent hold more.
inline constexpr size_t kMaxApiResponseBytes = size_t{1} << 20;

// Header fields in the order they were given or received.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The canonical form of a header name: the first letter and every letter after a hyphen upper case, the rest
// lower case (x-qm-meta-count → X-Qm-Meta-Count), so that names compare the same whatever the peer sent.
std::string CanonicalHeaderKey(std::string_view name);

// The standard reason phrase of a status code ("Not Found" for 404); empty for unknown codes.
std::string_view StatusText(int code);

struct HttpRequest {
  std::string Method;
  std::string Url;
  HeaderList Headers;
  // The body: none, the bytes of Body, or everything Source yields (sent chunked, its length being unknown).
  bool HasBody = false;
  std::string Body;
  platform::Reader* Source = nullptr;
};

struct HttpResponse {
  int StatusCode = 0;
  std::string Status;  // code and reason phrase, e.g. "404 Not Found"
  HeaderList Headers;  // names in canonical form
  std::string Body;

  // The first value of a header; empty when absent.
  std::string Get(std::string_view canonicalName) const;
};

// A response when one arrived, and the error of the exchange (empty on success).
struct HttpResult {
  std::optional<HttpResponse> Response;
  Error Err;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Sends one request and waits for the whole response. Safe to call from several threads at once.
  virtual HttpResult Do(const HttpRequest& request) = 0;
};

// A URL for log lines and error texts: user information (user name and password) is replaced by "xxxxx".
std::string RedactURL(std::string_view url);

}  // namespace qm::net
