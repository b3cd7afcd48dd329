// The libcurl transport behind every API request. One easy handle serves one request at a time; finished
// handles go back to a small pool so that connections and TLS sessions are reused between requests.
#include "delivery/netsetup.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <charconv>
#include <mutex>

#include "log/log.h"

extern "C" {
extern const char kQmEmbeddedRootsPem[];
extern const unsigned long kQmEmbeddedRootsPemSize;  // NOLINT(runtime/int): generated source uses this type
}

namespace qm::net {
namespace {

// libcurl wants its global set-up done before other calls; call_once makes concurrent first
// callers wait until it has finished.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where the trusted roots come from.
struct TrustStore {
  // When this is set the two paths below stay empty, and setTrust does not look at them.
  bool Embedded = false;
  std::string CaFile;  // OS store: SSL_CERT_FILE or Debian's bundle
  std::string CaDir;   // OS store: SSL_CERT_DIR or Debian's folder
};

// The parts of a request URL that ProxyPolicy::For needs to choose a proxy.
struct Target {
  std::string Scheme, Host;
  int Port = 0;
};

// Uses libcurl's own URL parser, so the proxy decision rests on the same reading of the URL as the
// transfer. Schemes libcurl does not support still parse here; CURLOPT_PROTOCOLS_STR in perform
// limits what is really sent.
Result<Target> ParseTarget(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return Error("out of memory");
  Target t;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) {
    char* v = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &v, 0) == CURLUE_OK) t.Scheme = v, curl_free(v);
    if (curl_url_get(u, CURLUPART_HOST, &v, 0) == CURLUE_OK) t.Host = v, curl_free(v);
    if (curl_url_get(u, CURLUPART_PORT, &v, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      std::string_view p(v);
      std::from_chars(p.data(), p.data() + p.size(), t.Port);
      curl_free(v);
    }
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return Error(std::string("invalid URL: ") + curl_url_strerror(rc));
  // libcurl returns an IPv6 host in brackets while the bypass lists hold bare addresses: "[::1]"
  // becomes "::1".
  if (t.Host.size() >= 2 && t.Host.front() == '[') t.Host = t.Host.substr(1, t.Host.size() - 2);
  return t;
}

std::string MethodWord(std::string_view method) {
  // "PUT" → "Put", the verb as error texts print it.
  std::string w(method);
  for (size_t i = 1; i < w.size(); ++i) w[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(w[i])));
  return w;
}

// What one transfer needs in its callbacks.
struct Transfer {
  CURL* handle = nullptr;
  const HttpRequest* request = nullptr;
  const NetLimits* limits = nullptr;
  // Filled by OnHeader and OnBody while the transfer runs; perform moves it out only after
  // success.
  HttpResponse response;
  bool sawStatus = false;
  bool tooLarge = false;
  // A read callback can only tell libcurl to abort, so the reason is kept here for perform's error
  // text.
  Error readError;
};

// A body arrives in several pieces, so the limit is tested against the total: with a limit of 1000
// and 900 bytes held, a piece of 100 is taken and one of 101 is refused. Returning less than len
// makes libcurl fail the transfer, and tooLarge tells perform why.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (t->response.Body.size() + len > t->limits->MaxResponseBytes) {
    t->tooLarge = true;
    return 0;
  }
  t->response.Body.append(data, len);
  return len;
}

// libcurl calls this for each header line, the status line and the closing blank line included.
// The data is not zero-terminated, hence the view with an explicit length. Every path returns len,
// because any other value would abort the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response begins (a proxy's answer to CONNECT, an interim 100): only the last one counts.
    t->response.Headers.clear();
    t->sawStatus = true;
    // For "HTTP/1.1 404 Not Found" the rest is "404 Not Found": the code comes from the first
    // three characters and the reason from offset 4. HTTP/2 sends no reason, so StatusText fills
    // it in.
    const size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    int code = 0;
    std::from_chars(rest.data(), rest.data() + std::min<size_t>(rest.size(), 3), code);
    t->response.StatusCode = code;
    const std::string_view reason = rest.size() > 4 ? rest.substr(4) : std::string_view();
    t->response.Status =
        reason.empty() ? fmt::format("{} {}", code, StatusText(code)) : fmt::format("{} {}", code, reason);
    return len;
  }
  // Splitting at the first colon keeps later ones in the value, as in a Location URL. The blank
  // line that ends the headers has no colon and is skipped.
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Repeated headers stay separate entries in order of arrival, and Get returns the first.
  t->response.Headers.emplace_back(CanonicalHeaderKey(line.substr(0, colon)), std::string(value));
  return len;
}

// Pulls the next piece of a streamed body straight into libcurl's buffer. Returning 0 ends the
// body, so end of file maps to 0 and any other error must abort; otherwise a cut-off body would
// look complete.
size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto r = t->request->Source->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), size * n));
  if (!r) {
    if (r.Err().IsEof()) return 0;
    t->readError = r.Err();
    return CURL_READFUNC_ABORT;
  }
  return *r;
}

// Do can run on several threads because each call works with its own handle and its own Transfer.
// The settings are const after construction, and the mutex guards only the idle list.
class CurlTransport : public HttpTransport {
 public:
  CurlTransport(ProxyPolicy proxy, TrustStore trust, NetLimits limits, std::vector<std::string> connectTo)
      : proxy_(std::move(proxy)), trust_(std::move(trust)), limits_(limits), connectTo_(std::move(connectTo)) {}

  // Frees the idle handles without locking, so no Do may still be running when the transport is
  // destroyed.
  ~CurlTransport() override {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }

  // The URL is parsed before a handle is taken, so a bad one costs no handle. After that the
  // handle belongs to this call alone until give returns it.
  HttpResult Do(const HttpRequest& request) override {
    auto target = ParseTarget(request.Url);
    if (!target)
      return {std::nullopt, Error::Format("{} \"{}\": {}", MethodWord(request.Method), RedactURL(request.Url),
                                          target.Err().Message())};
    CURL* h = take();
    if (h == nullptr) return {std::nullopt, Error("curl: cannot create a transfer handle")};
    HttpResult out = perform(h, request, *target);
    give(h);
    return out;
  }

 private:
  CURL* take() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!idle_.empty()) {
        // The handle returned last is reused first, as its cached connections are the likeliest to
        // be still open.
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    // Reached with the lock released, so creating a handle does not hold up other threads.
    return curl_easy_init();
  }

  // The reset must come before the handle is shared again: its options still point at the Transfer
  // and error buffer that lived on perform's stack.
  void give(CURL* h) {
    curl_easy_reset(h);  // keeps the connection and session caches, drops every option
    std::lock_guard<std::mutex> lk(mu_);
    if (idle_.size() < kPoolSize) {
      idle_.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

  // Runs for every request, since give drops all options. libcurl keeps separate trust settings
  // for an HTTPS proxy, so each choice is made twice, once for the API server and once for the
  // proxy.
  void setTrust(CURL* h) const {
    if (trust_.Embedded) {
      // With CURL_BLOB_NOCOPY libcurl reads the PEM text in place, which works because the array
      // lives as long as the process.
      curl_blob blob{const_cast<char*>(kQmEmbeddedRootsPem), kQmEmbeddedRootsPemSize, CURL_BLOB_NOCOPY};
      // Only the embedded roots: the built-in file and folder of the system are switched off.
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
      curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
      curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    } else {
      curl_easy_setopt(h, CURLOPT_CAINFO, trust_.CaFile.c_str());
      curl_easy_setopt(h, CURLOPT_CAPATH, trust_.CaDir.c_str());
      curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, trust_.CaFile.c_str());
      curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, trust_.CaDir.c_str());
    }
    // The peer options check the certificate chain against the roots, and the value 2 for the host
    // options checks that the certificate names the host. Both are needed, as a valid chain alone
    // would fit any host.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  }

  // Sets every option anew, runs the transfer and turns the outcome into a result. The Transfer,
  // the error buffer and the two lists are used by libcurl during the transfer, so they must stay
  // alive until curl_easy_perform returns.
  HttpResult perform(CURL* h, const HttpRequest& request, const Target& target) {
    Transfer t;
    t.handle = h;
    t.request = &request;
    t.limits = &limits_;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_URL, request.Url.c_str());
    // Keeps libcurl from using signals for its timeouts, which does not work in a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is handed back to the caller as an ordinary response with its 3xx code.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits_.Request.count()));
    // One limit covers the whole connection phase (see NetLimits).
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min(limits_.Connect, limits_.TlsHandshake).count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(limits_.KeepAlive.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(limits_.KeepAlive.count()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    setTrust(h);

    // The proxy is decided here for this target; libcurl's own reading of the proxy variables is switched off.
    const std::optional<ProxyURL> proxy = proxy_.For(target.Scheme, target.Host, target.Port);
    const std::string proxyAddress = proxy ? proxy->Address() : std::string();
    // Set even without a proxy: an empty string turns proxies off, while an unset option would let
    // libcurl consult the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, proxyAddress.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    if (proxy) {
      // Makes plain http targets go through CONNECT as well. The proxy's answer to it also reaches
      // OnHeader, where the next status line replaces it.
      if (proxy->Kind != ProxyKind::kSocks5) curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
      // Address() leaves the credentials out, so they are passed separately, already
      // percent-decoded.
      if (proxy->HasUser) {
        curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, proxy->User.c_str());
        curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, proxy->Password.c_str());
      }
    }

    curl_slist* connectTo = nullptr;
    for (const std::string& c : connectTo_) connectTo = curl_slist_append(connectTo, c.c_str());
    if (connectTo != nullptr) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo);

    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.Headers) {
      // "Name;" is libcurl's way of sending a header with an empty value.
      std::string line = name;
      if (value.empty()) {
        line += ';';
      } else {
        line += ": ";
        line += value;
      }
      headers = curl_slist_append(headers, line.c_str());
    }
    // A name without a value removes the header: libcurl would otherwise add "Expect:
    // 100-continue" to larger bodies and wait for the server's go-ahead.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    if (request.Method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.Method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      // POST switches on the sending of a body, and CURLOPT_CUSTOMREQUEST below then changes only
      // the word, so a PUT or DELETE takes the same path.
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      if (request.Source != nullptr) {
        curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
        curl_easy_setopt(h, CURLOPT_READDATA, &t);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
      } else {
        // libcurl does not copy these bytes; the request outlives the transfer, so the pointer
        // stays valid. The explicit size lets a body contain zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.Body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
      }
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
    }

    const CURLcode rc = curl_easy_perform(h);
    // The lists are freed only now because libcurl refers to them without copying.
    curl_slist_free_all(headers);
    curl_slist_free_all(connectTo);

    HttpResult out;
    // A 4xx or 5xx answer is still a response here; Err is for exchanges that failed.
    if (rc == CURLE_OK && t.sawStatus) out.Response = std::move(t.response);
    if (rc != CURLE_OK) {
      std::string why;
      // libcurl reports a handshake that ran out of time as "SSL connection timeout".
      if (rc == CURLE_OPERATION_TIMEDOUT && std::string_view(errbuf).starts_with("SSL connection timeout")) {
        why = "TLS handshake timeout";
      } else if (t.tooLarge) {
        // This and the read error are tested before libcurl's own text, which would only speak of
        // a failed write or an aborted callback.
        why = fmt::format("response body larger than {} bytes", limits_.MaxResponseBytes);
      } else if (!t.readError.Ok()) {
        why = "reading the request body: " + t.readError.Message();
      } else {
        why = errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        while (!why.empty() && why.back() == '\n') why.pop_back();
      }
      out.Err = Error::Format("{} \"{}\": {}", MethodWord(request.Method), RedactURL(request.Url), why);
    }
    return out;
  }

  // Limits the idle handles kept, not the requests in flight: if five requests finish with the
  // pool empty, four handles are kept and the fifth is closed.
  static constexpr size_t kPoolSize = 4;
  const ProxyPolicy proxy_;
  const TrustStore trust_;
  const NetLimits limits_;
  const std::vector<std::string> connectTo_;
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

// Guards gDefault, which NetSetup replaces and DefaultTransport reads or fills.
std::mutex gDefaultMu;
std::shared_ptr<HttpTransport> gDefault;

}  // namespace

std::string_view EmbeddedRootsPem() { return {kQmEmbeddedRootsPem, static_cast<size_t>(kQmEmbeddedRootsPemSize)}; }

int LoadCaRootCerts() {
  static std::once_flag once;
  static int count = 0;
  // The count is written only inside call_once, which also makes it visible to later callers, so
  // reading it below needs no lock.
  std::call_once(once, [] {
    const std::string_view pem = EmbeddedRootsPem();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    // Each call reads the next certificate and moves the BIO forward; the loop ends at the first
    // call that yields none.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      ++count;
      X509_free(cert);
    }
    BIO_free(bio);
  });
  if (count == 0) log::Fatal("invalid PEM");
  return count;
}

// GlobalInit comes first because parsing the proxy setting already calls libcurl. An unusable
// proxy setting returns before the trust store is set up.
Result<std::shared_ptr<HttpTransport>> MakeTransport(const NetOptions& options) {
  GlobalInit();
  auto proxy = ProxyPolicy::FromSetting(options.Proxy, options.Env);
  if (!proxy) return proxy.Err();
  TrustStore trust;
  if (options.OverrideOsCerts) {
    (void)LoadCaRootCerts();
    trust.Embedded = true;
  } else {
    // As for other OpenSSL programs, SSL_CERT_FILE and SSL_CERT_DIR name another store.
    auto file = options.Env("SSL_CERT_FILE");
    auto dir = options.Env("SSL_CERT_DIR");
    // A variable that is set but empty counts as unset and leaves Debian's path in place.
    trust.CaFile = file && !file->empty() ? *file : std::string(kOsCaBundle);
    trust.CaDir = dir && !dir->empty() ? *dir : std::string(kOsCaDir);
  }
  log::Debugln("api: outbound network:", proxy->Describe(),
               options.OverrideOsCerts ? "; trusting the embedded roots only" : "; trusting the system's roots");
  return std::shared_ptr<HttpTransport>(
      std::make_shared<CurlTransport>(std::move(*proxy), std::move(trust), options.Limits, options.ConnectTo));
}

// The transport is built before the lock is taken, so a failure leaves the earlier default
// installed. Callers that already hold the old transport keep it alive through their shared_ptr.
Error NetSetup(const NetOptions& options) {
  auto t = MakeTransport(options);
  if (!t) return t.Err();
  std::lock_guard<std::mutex> lk(gDefaultMu);
  gDefault = std::move(*t);
  return Error();
}

// The first use without NetSetup builds the transport under the lock, so concurrent callers share
// one. A later NetSetup still replaces it.
std::shared_ptr<HttpTransport> DefaultTransport() {
  std::lock_guard<std::mutex> lk(gDefaultMu);
  if (!gDefault) {
    auto t = MakeTransport(NetOptions{});
    if (t) gDefault = std::move(*t);
  }
  return gDefault;
}

}  // namespace qm::net
