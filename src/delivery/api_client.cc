/*
 * Turns each service call into one HTTP exchange and folds its outcome into a Reply. Service
 * methods build a path, an optional JSON body and a decoder that writes into a local result, then
 * go through a MakeRequest overload into send, which adds the base URI and version, calls the
 * transport and maps redirects and error statuses to errors. Decoders and bodies are passed by
 * reference or pointer to locals, so this relies on the transport finishing with the request
 * before Do returns. Failures of every client add to one process-wide counter.
 */
#include "delivery/api_client.h"

#include <fmt/format.h>
#include <zlib.h>

#include <array>
#include <atomic>

#include "delivery/netsetup.h"
#include "log/log.h"
#include "platform/process.h"
#include "runtime/bounded_json.h"

namespace qm::api {
namespace {

// What a response body may parse to: nesting as in the API's records (a few levels), and nodes enough for a
// configuration map many times the real one's size.
constexpr JsonLimits kResponseJsonLimits{64, size_t{1} << 16};
// Bodies from this size on are followed by handing freed memory back to the system.
constexpr size_t kTrimAfterBytes = size_t{64} << 10;

// Taking unsigned char keeps the argument of isalnum in its valid range; a UTF-8 byte such as 0xC3
// held in a signed char would be negative there, which is undefined.
bool Unreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// Form encoding of one name or value: blanks as "+", everything else outside the unreserved set as %XX.
std::string QueryEscape(std::string_view s) {
  std::string out;
  // Works byte by byte, so a multi-byte character becomes several escapes: "a b&é" in UTF-8 gives
  // "a+b%26%C3%A9".
  for (const unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Compresses what a source yields into a gzip stream while the request body is read, so that a large body is
// never held whole in memory.
class GzipReader : public platform::Reader {
 public:
  // Adding 16 to the window bits of 15 makes zlib write a gzip header and trailer instead of its
  // own format, matching the Content-Encoding sent with the body. A failed initialisation is
  // remembered in ok_ and reported by the first Read, as a constructor has no result to return.
  explicit GzipReader(platform::Reader& source) : source_(source) {
    ok_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipReader() override {
    if (ok_) deflateEnd(&z_);
  }

  // Returns at least one byte, end of file, or an error. deflate may swallow several source chunks
  // before it emits anything, so the loop goes on until output appears or the stream is complete;
  // handing back zero bytes early could be taken for the end of the body.
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (!ok_) return Error("gzip: cannot initialise the compressor");
    if (done_) return Error::Eof();
    z_.next_out = buf.data();
    z_.avail_out = static_cast<uInt>(buf.size());
    while (z_.avail_out == buf.size() && !done_) {
      // in_ is refilled only once deflate has used all of it, because next_in still points into
      // the array while input remains.
      if (z_.avail_in == 0 && !sourceEnded_) {
        auto n = source_.Read(in_);
        if (!n) {
          if (!n.Err().IsEof()) return n.Err();
          // The end of the source is not yet the end of the output: from here on deflate runs with
          // Z_FINISH, over several Read calls if buf is small, until the buffered data and the
          // trailer are out.
          sourceEnded_ = true;
        } else {
          z_.next_in = in_.data();
          z_.avail_in = static_cast<uInt>(*n);
        }
      }
      const int rc = deflate(&z_, sourceEnded_ ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        done_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        // Z_BUF_ERROR is let through because it only means that no progress was possible this
        // time, for instance after a source read of zero bytes; the loop then asks the source
        // again.
        return Error::Format("gzip: failed to deflate ({})", rc);
      }
    }
    const size_t produced = buf.size() - z_.avail_out;
    // The stream can end without adding a byte in this call; that is reported as end of file
    // rather than as a read of length zero.
    if (produced == 0) return Error::Eof();
    return produced;
  }

 private:
  platform::Reader& source_;
  z_stream z_{};
  std::array<uint8_t, 16384> in_{};
  bool ok_ = false, sourceEnded_ = false, done_ = false;
};

// The decoder keeps a reference, so out must outlive the request. It may also be filled from an
// error body, so a Value with content does not prove that the call succeeded.
template <typename T>
Client::Decoder Into(T& out) {
  return [&out](const Json& j) { FromJson(j, out); };
}

// rest is appended as it is, so callers must escape any outside text in it themselves. HostPath(7,
// "/agents") gives "/hosts/7/agents".
std::string HostPath(uint64_t host, std::string_view rest = {}) { return fmt::format("/hosts/{}{}", host, rest); }
// The agent name is escaped here and rest is not: host 7, agent "a/b" and "/config" give
// "/hosts/7/agents/a%2Fb/config".
std::string AgentPath(uint64_t host, std::string_view agent, std::string_view rest = {}) {
  return fmt::format("/hosts/{}/agents/{}{}", host, EscapePathSegment(agent), rest);
}

Json MapJson(const std::map<std::string, std::string>& m) {
  // Starting from an object makes an empty map go out as {}; a default-constructed Json would be
  // sent as null.
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

// Joins the reply and the decoded value. Call it only after MakeRequest has returned, since until
// then the decoder may still write to the variable being moved in.
template <typename T>
ReplyWith<T> With(Reply r, T value) {
  ReplyWith<T> out;
  out.Response = std::move(r.Response);
  out.Err = std::move(r.Err);
  out.Value = std::move(value);
  return out;
}

}  // namespace

// Differs from QueryEscape in the blank, which becomes %20: in a path a "+" stands for itself.
std::string EscapePathSegment(std::string_view s) {
  std::string out;
  for (const unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string BuildQueryString(const Params& params) {
  if (params.empty()) return {};
  std::string out = "?";
  for (const auto& [name, value] : params) {
    // The size is above 1 once a pair follows the "?", so "&" goes only between pairs. An empty
    // value still yields "name=".
    if (out.size() > 1) out.push_back('&');
    out += QueryEscape(name);
    out.push_back('=');
    out += QueryEscape(value);
  }
  return out;
}

std::map<std::string, std::string> ApiResponse::Meta() const {
  static constexpr std::string_view kPrefix = "X-Qm-Meta-";
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : Headers) {
    // The prefix may stand anywhere in the name and only that part is cut out, so "A-X-Qm-Meta-B"
    // becomes "A-B". The comparison is case-sensitive.
    const size_t at = name.find(kPrefix);
    if (at == std::string::npos) continue;
    std::string key = name;
    key.erase(at, kPrefix.size());
    out.try_emplace(std::move(key), value);  // the first value of a repeated header
  }
  return out;
}

Client::Client(std::string token, std::string baseURI, std::shared_ptr<net::HttpTransport> transport)
    : http_(transport ? std::move(transport) : net::DefaultTransport()),
      token_(std::move(token)),
      baseURI_(std::move(baseURI)) {
  while (!baseURI_.empty() && baseURI_.back() == '/') baseURI_.pop_back();
  // Built from the member token_, as the parameter has already been moved from. The list is made
  // once and copied into each request, which then appends its own content headers to the copy.
  headers_ = {
      {"Accept", "application/json"},
      {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},
      {"Authorization", "Bearer " + token_},
      {"User-Agent", fmt::format("quillmere-api-client/{}", libraryVersion)},
  };
}

std::shared_ptr<Client> NewClient(std::string token, std::string baseURI) {
  return std::make_shared<Client>(std::move(token), std::move(baseURI));
}

// A null body sends none, though the JSON Content-Type header is still set. The body is serialised
// before send, so the caller's Json needs to live only for this call.
Reply Client::MakeRequest(std::string_view method, std::string_view path, const Params& params, const Json* body,
                          const Decoder& decode) {
  net::HttpRequest request;
  request.Method = std::string(method);
  request.Headers = headers_;
  request.Headers.emplace_back("Content-Type", "application/json");
  if (body != nullptr) {
    request.HasBody = true;
    // Texts taken from captured traffic (digests, samples) need not be valid UTF-8: such bytes are sent as
    // the replacement character rather than making the encoder throw.
    request.Body = body->dump(-1, ' ', false, Json::error_handler_t::replace);
    request.Body.push_back('\n');
  }
  return send(request, path, params, decode);
}

// Uses up the stream: Source is empty afterwards, so a Stream can be sent once. Without a Source
// the request goes out with no body.
Reply Client::MakeRequest(std::string_view method, std::string_view path, const Params& params, Stream& body,
                          const Decoder& decode) {
  net::HttpRequest request;
  request.Method = std::string(method);
  request.Headers = headers_;
  request.Headers.emplace_back("Content-Type", body.ContentType);
  // Declared outside the if so that the compressor outlives send, which reads through
  // request.Source. It is built in place because its zlib state holds pointers into the object.
  // Its destructor does not touch the source, so releasing the source first is harmless.
  std::optional<GzipReader> gzip;
  if (body.Source) {
    request.HasBody = true;
    if (gzipEnabled_ && body.GzipIt) {
      request.Headers.emplace_back("Content-Encoding", "gzip");
      request.Source = &gzip.emplace(*body.Source);
    } else {
      request.Source = body.Source.get();
    }
  }
  Reply r = send(request, path, params, decode);
  body.Source.reset();  // the source is closed once the request is over, whatever its outcome
  return r;
}

namespace {
// Relaxed ordering is enough, as the number is a plain tally that no other data depends on.
std::atomic<uint64_t> gTotalRequestFailures{0};
}  // namespace

uint64_t Client::TotalFailures() { return gTotalRequestFailures.load(std::memory_order_relaxed); }

// Reports nothing to the caller: an unreadable body leaves Reply.Err as it was, so success means
// the HTTP exchange went well, not that a value was decoded. Freed memory is handed back from
// 65,536 bytes on, whether or not parsing worked.
void Client::decodeBody(const net::HttpRequest& request, const std::string& body, const Decoder& decode) {
  // A body that cannot be read leaves the result as it was, as a malformed one always did; one refused for
  // its size or shape is worth a word, since only a broken or hostile peer sends it.
  if (body.size() > net::kMaxApiResponseBytes) {
    log::Warnf("api: {} {}: response body of {} bytes not read (more than {})", request.Method,
               net::RedactURL(request.Url), body.size(), net::kMaxApiResponseBytes);
    return;
  }
  {
    // The inner block ends the life of j before the release below; otherwise the tree would still
    // occupy the memory meant to go back.
    Result<Json> j = ParseJsonBounded<Json>(body, kResponseJsonLimits);
    if (j.Ok()) {
      decode(*j);
    } else if (!j.Err().Message().starts_with("[json.exception.parse_error")) {
      log::Warnf("api: {} {}: response body not read: {}", request.Method, net::RedactURL(request.Url), j.Err());
    }
  }
  // The tree of a large body is gone now; its memory goes back to the system rather than staying with the
  // process for good.
  if (body.size() >= kTrimAfterBytes) platform::ReleaseFreeMemory();
}

Reply Client::send(net::HttpRequest& request, std::string_view path, const Params& params, const Decoder& decode) {
  request.Url = fmt::format("{}/{}{}{}", baseURI_, ApiVersion, path, BuildQueryString(params));
  net::HttpResult result = http_->Do(request);
  Reply reply;
  reply.Err = std::move(result.Err);
  if (result.Response) {
    ApiResponse& resp = reply.Response.emplace();
    // Assigns only the base part, which fills the whole object because ApiResponse adds no fields
    // of its own.
    static_cast<net::HttpResponse&>(resp) = std::move(*result.Response);
    // Only a 3xx with a Location counts as a redirect; one without, such as a usual 304, falls to
    // the plain status error below. Either way the response stays in the reply for the caller to
    // inspect.
    if (resp.StatusCode >= 300 && resp.StatusCode < 400 && !resp.Get("Location").empty()) {
      std::string word = request.Method;
      // Starts at 1 to keep the first letter, so "GET" reads "Get" in the message.
      for (size_t i = 1; i < word.size(); ++i) word[i] = static_cast<char>(std::tolower(word[i]));
      reply.Err =
          Error::Format("{} \"{}\": api-client does not follow HTTP redirects", word, net::RedactURL(request.Url));
    } else if (resp.StatusCode > 299) {
      reply.Err = Error("HTTP Status Code: " + resp.Status);
    }
    if (decode && !resp.Body.empty()) decodeBody(request, resp.Body, decode);
    log::Debugf("api: {} {} -> {}", request.Method, net::RedactURL(request.Url), resp.Status);
  } else {
    log::Debugf("api: {} {} -> {}", request.Method, net::RedactURL(request.Url), reply.Err);
  }
  // Counted after the status mapping, so a transport error, a refused redirect and an error status
  // each add one per request.
  if (!reply.Err.Ok()) gTotalRequestFailures.fetch_add(1, std::memory_order_relaxed);
  return reply;
}

// Agents.

ReplyWith<std::map<std::string, std::string>> AgentsService::GetConfig(uint64_t host, std::string_view agent) {
  std::map<std::string, std::string> out;
  Reply r = c_.MakeRequest("GET", AgentPath(host, agent, "/config"), {}, nullptr, Into(out));
  return With(std::move(r), std::move(out));
}

ReplyWith<std::map<std::string, std::string>> AgentsService::ReportConfig(
    uint64_t host, std::string_view agent, const std::map<std::string, std::string>& config) {
  // Named rather than passed as a temporary expression because MakeRequest takes a pointer to it.
  // This reports to "/config/current", whereas SetConfig writes to "/config".
  const Json body = MapJson(config);
  std::map<std::string, std::string> out;
  Reply r = c_.MakeRequest("PUT", AgentPath(host, agent, "/config/current"), {}, &body, Into(out));
  return With(std::move(r), std::move(out));
}

Reply AgentsService::CheckIn(uint64_t host, std::string_view agent, const AgentStatus& status) {
  const Json body = ToJson(status);
  return c_.MakeRequest("POST", AgentPath(host, agent, "/checkin"), {}, &body, nullptr);
}

Reply AgentsService::SendProfile(uint64_t host, std::string_view agent, std::string_view name, std::string_view bytes) {
  // Base64 turns the bytes into an ASCII JSON string; raw binary would lose its invalid UTF-8
  // bytes to the replacement character when the body is dumped.
  const Json body = Base64Encode(bytes);
  return c_.MakeRequest("POST", AgentPath(host, agent, "/profiles/" + EscapePathSegment(name)), {}, &body, nullptr);
}

ReplyWith<std::vector<Agent>> AgentsService::List(uint64_t host) {
  std::vector<Agent> out;
  // The list is expected under "data". The contains check must come first, since operator[] on a
  // const Json may not be used with a missing key. Without "data" the result stays empty and no
  // error is set.
  Reply r = c_.MakeRequest("GET", HostPath(host, "/agents"), {}, nullptr, [&out](const Json& j) {
    if (j.is_object() && j.contains("data")) FromJson(j["data"], out);
  });
  return With(std::move(r), std::move(out));
}

ReplyWith<std::map<std::string, std::string>> AgentsService::Put(uint64_t host, const std::vector<Agent>& agents) {
  const Json body = ToJson(agents);
  std::map<std::string, std::string> out;
  Reply r = c_.MakeRequest("PUT", HostPath(host, "/agents"), {}, &body, Into(out));
  return With(std::move(r), std::move(out));
}

ReplyWith<std::vector<Command>> AgentsService::ListCommands(uint64_t host, std::string_view agent) {
  std::vector<Command> out;
  // Unwraps "data" as List does, so an empty result can also mean an answer of another shape.
  Reply r = c_.MakeRequest("GET", AgentPath(host, agent, "/commands"), {}, nullptr, [&out](const Json& j) {
    if (j.is_object() && j.contains("data")) FromJson(j["data"], out);
  });
  return With(std::move(r), std::move(out));
}

Reply AgentsService::UpdateCommand(uint64_t host, std::string_view agent, const Command& command) {
  const Json body = ToJson(command);
  return c_.MakeRequest("PUT", AgentPath(host, agent, fmt::format("/commands/{}", command.Id)), {}, &body, nullptr);
}

ReplyWith<std::map<std::string, std::string>> AgentsService::SetConfig(
    uint64_t host, std::string_view agent, const std::map<std::string, std::string>& config) {
  const Json body = MapJson(config);
  std::map<std::string, std::string> out;
  Reply r = c_.MakeRequest("PUT", AgentPath(host, agent, "/config"), {}, &body, Into(out));
  return With(std::move(r), std::move(out));
}

ReplyWith<std::map<std::string, std::string>> AgentsService::GetCurrentConfig(uint64_t host, std::string_view agent) {
  std::map<std::string, std::string> out;
  Reply r = c_.MakeRequest("GET", AgentPath(host, agent, "/config/current"), {}, nullptr, Into(out));
  return With(std::move(r), std::move(out));
}

Reply AgentsService::SendLog(uint64_t host, std::string_view agent, int64_t id,
                             std::unique_ptr<platform::Reader> source) {
  // Takes over the source, which MakeRequest destroys after the request even when it fails. The
  // log goes out uncompressed and with an empty content type, its id carried in the path's own
  // query.
  Stream body{std::move(source), "", false};
  return c_.MakeRequest("POST", AgentPath(host, agent, fmt::format("/log?id={}", id)), {}, body, nullptr);
}

// Events.

Reply EventsService::Create(const Event& event) {
  const Json body = ToJson(event);
  return c_.MakeRequest("POST", "/events", {}, &body, nullptr);
}

// Hosts.

ReplyWith<std::vector<Host>> HostsService::List(const Params& params) {
  std::vector<Host> out;
  Reply r = c_.MakeRequest("GET", "/hosts", params, nullptr, [&out](const Json& j) {
    if (j.is_object() && j.contains("data")) FromJson(j["data"], out);
  });
  return With(std::move(r), std::move(out));
}

// The returned Value is what the server answered, not a copy of the argument; it stays
// default-constructed when no body could be decoded.
ReplyWith<Host> HostsService::Create(const Host& host) {
  const Json body = ToJson(host);
  Host out;
  Reply r = c_.MakeRequest("POST", "/hosts", {}, &body, Into(out));
  return With(std::move(r), std::move(out));
}

ReplyWith<std::map<std::string, std::string>> HostsService::GetConfig(uint64_t host) {
  std::map<std::string, std::string> out;
  Reply r = c_.MakeRequest("GET", HostPath(host, "/config"), {}, nullptr, Into(out));
  return With(std::move(r), std::move(out));
}

ReplyWith<std::map<std::string, std::string>> HostsService::GetCredentials(uint64_t host, std::string_view type) {
  std::map<std::string, std::string> out;
  // The type goes through QueryEscape, so "a&b" is sent as "a%26b" and cannot add a second
  // parameter.
  Reply r = c_.MakeRequest("GET", HostPath(host, "/credentials?type=" + QueryEscape(type)), {}, nullptr, Into(out));
  return With(std::move(r), std::move(out));
}

Reply HostsService::SetCredentials(uint64_t host, std::string_view type,
                                   const std::map<std::string, std::string>& creds) {
  const Json body = MapJson(creds);
  return c_.MakeRequest("PUT", HostPath(host, "/credentials?type=" + QueryEscape(type)), {}, &body, nullptr);
}

Reply HostsService::ModifyProperties(uint64_t host, const std::map<std::string, std::string>& properties) {
  const Json body = MapJson(properties);
  // The properties go to the host resource itself, "/hosts/7" for host 7, without a sub-path.
  return c_.MakeRequest("PUT", HostPath(host), {}, &body, nullptr);
}

Reply HostsService::ReportVariables(uint64_t host, const std::map<std::string, std::string>& variables) {
  const Json body = MapJson(variables);
  return c_.MakeRequest("PUT", HostPath(host, "/variables"), {}, &body, nullptr);
}

// Metrics, ping, queries.

Reply MetricsService::AddSeries(const std::vector<HostMetrics>& series) {
  const Json body = ToJson(series);
  return c_.MakeRequest("POST", "/metrics/series", {}, &body, nullptr);
}

namespace {
// Stricter than send, which accepts every status up to 299: a 204 becomes an error here. As this
// error is set after send has returned, it does not add to TotalFailures.
Reply PingAt(Client& c, std::string_view path) {
  Reply r = c.MakeRequest("HEAD", path, {}, nullptr, nullptr);
  // Only exactly 200 counts as a successful ping.
  if (r.Err.Ok() && r.Response && r.Response->StatusCode != 200) {
    r.Err = Error("HTTP Status Code: " + r.Response->Status);
  }
  return r;
}
}  // namespace

Reply PingService::Ping() { return PingAt(c_, "/ping"); }
Reply PingService::AuthPing() { return PingAt(c_, "/ping?auth=1"); }

Reply QueriesService::Create(const Query& query) {
  const Json body = ToJson(query);
  return c_.MakeRequest("POST", "/queries", {}, &body, nullptr);
}

Reply QueriesService::BulkCreate(const std::vector<Query>& queries) {
  const Json body = ToJson(queries);
  // Shares its path with Create; the PUT method and the array body set the bulk form apart.
  return c_.MakeRequest("PUT", "/queries", {}, &body, nullptr);
}

Reply QueriesService::AddSamples(const std::vector<QuerySample>& samples) {
  const Json body = ToJson(samples);
  return c_.MakeRequest("POST", "/queries/samples", {}, &body, nullptr);
}

ReplyWith<std::vector<QuerySample>> QueriesService::ListSamples(const SampleFilter& filter) {
  Params params;
  params["query"] = std::to_string(filter.Query);
  std::string hosts;
  // Hosts 3 and 7 are joined to "3,7", which BuildQueryString then encodes as "3%2C7". With no
  // hosts the parameter is still sent, as "host=".
  for (uint64_t h : filter.Hosts) {
    if (!hosts.empty()) hosts.push_back(',');
    hosts += std::to_string(h);
  }
  params["host"] = hosts;
  params["from"] = std::to_string(filter.From);
  params["until"] = std::to_string(filter.Until);
  if (filter.NestText) params["nest"] = "text";
  // A limit of zero is not sent at all, which leaves the number of samples to the server.
  if (filter.Limit > 0) params["limit"] = std::to_string(filter.Limit);
  std::vector<QuerySample> out;
  // Decodes the top level of the answer, unlike the host, agent and command lists, which look
  // under "data".
  Reply r = c_.MakeRequest("GET", "/queries/samples", params, nullptr, Into(out));
  return With(std::move(r), std::move(out));
}

}  // namespace qm::api
