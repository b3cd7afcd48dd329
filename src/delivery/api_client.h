// The REST API client: every endpoint of the API with its method, path, query string and body, the headers
// every request carries (the bearer token among them), and the mapping of HTTP outcomes to errors. One client
// serves the whole process; it holds no mutable state after construction, so tasks share it freely.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "delivery/api_json.h"
#include "delivery/http.h"
#include "platform/files.h"
#include "runtime/error.h"

namespace qm::api {

// The hosted service; the agent replaces it with its "api-uri" option.
inline constexpr std::string_view kDefaultBaseURI = "https://api.quillmere.com/api";
inline constexpr std::string_view ApiVersion = "v2";
inline constexpr std::string_view libraryVersion = "v0.2.4";
inline Error ErrEmptyHostType() { return Error("empty host type"); }

// An HTTP response from the API.
struct ApiResponse : net::HttpResponse {
  // Every header whose name contains "X-Qm-Meta-", under its name without that part (X-Qm-Meta-Count: 5 gives
  // Count → 5), with its first value.
  std::map<std::string, std::string> Meta() const;
};

// The outcome of one call: the response when one arrived, and the error (empty on success).
struct [[nodiscard]] Reply {
  std::optional<ApiResponse> Response;
  Error Err;
  bool Ok() const { return Err.Ok(); }
};
template <typename T>
struct [[nodiscard]] ReplyWith : Reply {
  T Value{};
};

// A raw request body read from a source; compressed with gzip on the way out when GzipIt is set.
struct Stream {
  std::unique_ptr<platform::Reader> Source;
  std::string ContentType;
  bool GzipIt = false;
};

// Query parameters; a std::map keeps them sorted by name, as the query string lists them.
using Params = std::map<std::string, std::string>;
// "" for no parameters; otherwise "?" and the form-encoded pairs (a=1&b=x+y).
std::string BuildQueryString(const Params& params);

class Client;

class AgentsService {
 public:
  explicit AgentsService(Client& c) : c_(c) {}
  ReplyWith<std::map<std::string, std::string>> GetConfig(uint64_t host, std::string_view agent);
  ReplyWith<std::map<std::string, std::string>> ReportConfig(uint64_t host, std::string_view agent,
                                                             const std::map<std::string, std::string>& config);
  Reply CheckIn(uint64_t host, std::string_view agent, const AgentStatus& status);
  Reply SendProfile(uint64_t host, std::string_view agent, std::string_view name, std::string_view bytes);
  ReplyWith<std::vector<Agent>> List(uint64_t host);
  ReplyWith<std::map<std::string, std::string>> Put(uint64_t host, const std::vector<Agent>& agents);
  ReplyWith<std::vector<Command>> ListCommands(uint64_t host, std::string_view agent);
  Reply UpdateCommand(uint64_t host, std::string_view agent, const Command& command);
  ReplyWith<std::map<std::string, std::string>> SetConfig(uint64_t host, std::string_view agent,
                                                          const std::map<std::string, std::string>& config);
  ReplyWith<std::map<std::string, std::string>> GetCurrentConfig(uint64_t host, std::string_view agent);
  Reply SendLog(uint64_t host, std::string_view agent, int64_t id, std::unique_ptr<platform::Reader> source);

 private:
  Client& c_;
};

class EventsService {
 public:
  explicit EventsService(Client& c) : c_(c) {}
  Reply Create(const Event& event);

 private:
  Client& c_;
};

class HostsService {
 public:
  explicit HostsService(Client& c) : c_(c) {}
  ReplyWith<std::vector<Host>> List(const Params& params);
  ReplyWith<Host> Create(const Host& host);
  ReplyWith<std::map<std::string, std::string>> GetConfig(uint64_t host);
  ReplyWith<std::map<std::string, std::string>> GetCredentials(uint64_t host, std::string_view type);
  Reply SetCredentials(uint64_t host, std::string_view type, const std::map<std::string, std::string>& creds);
  Reply ModifyProperties(uint64_t host, const std::map<std::string, std::string>& properties);
  Reply ReportVariables(uint64_t host, const std::map<std::string, std::string>& variables);

 private:
  Client& c_;
};

class MetricsService {
 public:
  explicit MetricsService(Client& c) : c_(c) {}
  Reply AddSeries(const std::vector<HostMetrics>& series);

 private:
  Client& c_;
};

class PingService {
 public:
  explicit PingService(Client& c) : c_(c) {}
  Reply Ping();
  Reply AuthPing();

 private:
  Client& c_;
};

class QueriesService {
 public:
  explicit QueriesService(Client& c) : c_(c) {}
  Reply Create(const Query& query);
  Reply BulkCreate(const std::vector<Query>& queries);
  Reply AddSamples(const std::vector<QuerySample>& samples);
  ReplyWith<std::vector<QuerySample>> ListSamples(const SampleFilter& filter);

 private:
  Client& c_;
};

class Client {
 public:
  // Requests of every client that failed (no answer, or an error status) since the process started.
  static uint64_t TotalFailures();
  // The transport defaults to the process-wide one that NetSetup installed.
  explicit Client(std::string token, std::string baseURI = std::string(kDefaultBaseURI),
                  std::shared_ptr<net::HttpTransport> transport = nullptr);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& BaseURI() const { return baseURI_; }
  // The headers added to every request, in the order they are sent.
  const net::HeaderList& Headers() const { return headers_; }

  // Decodes a response body into the caller's result; called for error statuses too.
  using Decoder = std::function<void(const Json&)>;
  // One request: path begins with "/" (and may carry a query part), params become the query string, a JSON
  // body is sent as one document followed by a line feed.
  Reply MakeRequest(std::string_view method, std::string_view path, const Params& params, const Json* body,
                    const Decoder& decode);
  Reply MakeRequest(std::string_view method, std::string_view path, const Params& params, Stream& body,
                    const Decoder& decode);

  AgentsService Agents{*this};
  EventsService Events{*this};
  HostsService Hosts{*this};
  MetricsService Metrics{*this};
  PingService Ping{*this};
  QueriesService Queries{*this};

 private:
  Reply send(net::HttpRequest& request, std::string_view path, const Params& params, const Decoder& decode);
  void decodeBody(const net::HttpRequest& request, const std::string& body, const Decoder& decode);

  std::shared_ptr<net::HttpTransport> http_;
  std::string token_;
  std::string baseURI_;
  net::HeaderList headers_;
  bool gzipEnabled_ = true;
};

std::shared_ptr<Client> NewClient(std::string token, std::string baseURI = std::string(kDefaultBaseURI));

// A path segment taken from a caller: characters other than letters, digits and -._~ are percent-encoded, so
// that a name can never change which resource a request addresses.
std::string EscapePathSegment(std::string_view s);

}  // namespace qm::api
