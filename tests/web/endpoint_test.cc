/*
 * Tests a metrics endpoint over real loopback connections. StartOnAnyPort starts the server with a
 * stub page builder, and the tests then talk to the port it reports, either through Fetch, which
 * makes one blocking HTTP request, or through IdleClient, which holds a connection open in
 * silence. The stub's body shows which format was asked for, so no real metrics are needed.
 * Parsing of listen addresses is tested without a running server.
 */
#include "web/endpoint.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace qm::web {
namespace {

struct Answer {
  long status = 0;
  std::string contentType;
  std::string body;
  CURLcode code = CURLE_OK;
};

// libcurl may deliver a body in several pieces, without a terminating zero, so each piece is
// appended by length. Returning anything but the full size would make libcurl abort the transfer.
size_t Collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// When no response arrives, status stays 0 and code holds the reason, so a check against 200 also
// fails on a timeout or a refused connection. With accept empty, libcurl sends its own default
// Accept header.
Answer Fetch(uint16_t port, const std::string& path, const std::string& accept = "", const char* method = nullptr,
             long timeoutMs = 3000) {
  Answer a;
  CURL* c = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  // Keeps proxy settings in the environment from diverting the loopback request.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // This replaces only the method word: a POST sent this way carries no body.
  if (method) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
  curl_slist* headers = nullptr;
  if (!accept.empty()) headers = curl_slist_append(headers, ("Accept: " + accept).c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  a.code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  char* type = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
  // The string belongs to the curl handle, so it is copied before the cleanup. It is null when the
  // response had no Content-Type.
  if (type) a.contentType = type;
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return a;
}

// A client that connects and then says nothing.
int IdleClient(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether the server closed the connection within the wait.
bool ClosedWithin(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, int(wait.count())) <= 0) return false;
  char b;
  // 0 is an orderly close and a negative result a broken connection; both count as closed. A
  // received byte means the server answered instead.
  return recv(fd, &b, 1, 0) <= 0;
}

// Port 0 lets the system pick a free port, which Port() then reports. A failed start is recorded
// as a test failure and gives null, so callers assert on the result. The builder keeps the builds
// pointer, so the counter must outlive the endpoint.
std::unique_ptr<Endpoint> StartOnAnyPort(EndpointOptions opts, std::atomic<int>* builds = nullptr) {
  opts.listenAddress = "127.0.0.1:0";
  auto e = Endpoint::Start(opts, [builds](Format f) {
    if (builds) ++*builds;
    return std::string(f == Format::OpenMetrics ? "om\n# EOF\n" : "text\n");
  });
  EXPECT_TRUE(e.Ok()) << (e.Ok() ? "" : e.Err().Message());
  return e.Ok() ? std::move(*e) : nullptr;
}

TEST(Endpoint, ServesTheMetricsAndIndexPagesAndNothingElse) {
  auto e = StartOnAnyPort({});
  ASSERT_TRUE(e);
  const uint16_t port = e->Port();
  ASSERT_NE(port, 0);

  Answer m = Fetch(port, "/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.contentType, std::string(kTextContentType));
  EXPECT_EQ(m.body, "text\n");
  // OpenMetrics has no q here, which counts as 1, and so wins over plain text at 0.5.
  Answer om = Fetch(port, "/metrics", "application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5");
  EXPECT_EQ(om.contentType, std::string(kOpenMetricsContentType));
  EXPECT_EQ(om.body, "om\n# EOF\n");
  Answer index = Fetch(port, "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("href=\"/metrics\""), std::string::npos);

  // A longer path under a known page is not found, while a known page asked for with another
  // method gives 405.
  EXPECT_EQ(Fetch(port, "/metrics/x").status, 404);
  EXPECT_EQ(Fetch(port, "/favicon.ico").status, 404);
  EXPECT_EQ(Fetch(port, "/metrics", "", "POST").status, 405);
  EXPECT_EQ(Fetch(port, "/metrics", "", "DELETE").status, 405);
}

TEST(Endpoint, PagesAskedForInQuickSuccessionAreBuiltOnce) {
  std::atomic<int> builds{0};
  auto e = StartOnAnyPort({}, &builds);
  ASSERT_TRUE(e);
  for (int i = 0; i < 5; i++) EXPECT_EQ(Fetch(e->Port(), "/metrics").status, 200);
  // The limit of 2 leaves room for one rebuild during the five requests.
  EXPECT_LE(builds.load(), 2);
}

TEST(Endpoint, IdleConnectionsAreBoundedAndClosedAfterTheTimeLimit) {
  EndpointOptions opts;
  opts.maxConnections = 2;
  opts.maxConnectionsPerClient = 2;
  opts.timeout = std::chrono::seconds(1);
  auto e = StartOnAnyPort(opts);
  ASSERT_TRUE(e);
  const uint16_t port = e->Port();
  std::vector<int> idle{IdleClient(port), IdleClient(port)};
  ASSERT_GE(idle[0], 0);
  ASSERT_GE(idle[1], 0);
  // connect can return before the server has accepted the connection, so the server gets a moment
  // to count both.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Both places are taken: a third client is not served while they hold them.
  EXPECT_NE(Fetch(port, "/metrics", "", nullptr, 300).status, 200);
  // The time limit frees them.
  for (int fd : idle) {
    // The wait of 3 s is well above the 1 s limit, to tolerate a slow machine.
    EXPECT_TRUE(ClosedWithin(fd, std::chrono::milliseconds(3000)));
    close(fd);
  }
  EXPECT_EQ(Fetch(port, "/metrics").status, 200);
}

TEST(Endpoint, ListenAddresses) {
  auto a = ParseListenAddress("127.0.0.1:9247");
  ASSERT_TRUE(a.Ok());
  EXPECT_EQ(a->host, "127.0.0.1");
  EXPECT_EQ(a->port, 9247);
  a = ParseListenAddress("[::1]:80");
  ASSERT_TRUE(a.Ok());
  EXPECT_EQ(a->host, "::1");
  a = ParseListenAddress(":9247");
  ASSERT_TRUE(a.Ok());
  EXPECT_EQ(a->host, "");
  // In order: no colon, an empty port, a port one above the 65535 maximum, no colon after the
  // bracket, and a port that is not a number.
  for (const char* bad : {"9247", "127.0.0.1:", "127.0.0.1:65536", "[::1]9247", "127.0.0.1:x"}) {
    EXPECT_FALSE(ParseListenAddress(bad).Ok()) << bad;
  }
  EndpointOptions opts;
  opts.listenAddress = "127.0.0.1:99999";
  EXPECT_FALSE(Endpoint::Start(opts, [](Format) { return std::string(); }).Ok());
}

}  // namespace
}  // namespace qm::web
