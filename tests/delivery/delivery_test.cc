// Delivery without a network: record JSON forms, query strings and headers, proxy rules, check-in state and
// cadence, digest registration, and what the log never shows. A recording transport stands in for libcurl.
#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <thread>

#include "delivery/api_client.h"
#include "delivery/checkin.h"
#include "delivery/digests.h"
#include "delivery/netsetup.h"
#include "delivery/proxy.h"
#include "delivery/uuid.h"
#include "test_support.h"

namespace qm {
namespace {

using testsupport::EnvOf;

// Answers from a script (then 200), and keeps every request.
class RecordingTransport : public net::HttpTransport {
 public:
  net::HttpResult Do(const net::HttpRequest& request) override {
    std::lock_guard<std::mutex> lk(mu_);
    requests_.push_back(request);
    if (script_.empty()) {
      net::HttpResponse ok;
      ok.StatusCode = 200;
      ok.Status = "200 OK";
      return {ok, Error()};
    }
    net::HttpResult r = script_.front();
    script_.pop_front();
    return r;
  }
  void Answer(int code, std::string body = "", net::HeaderList headers = {}) {
    net::HttpResponse resp;
    resp.StatusCode = code;
    resp.Status = fmt::format("{} {}", code, net::StatusText(code));
    resp.Body = std::move(body);
    resp.Headers = std::move(headers);
    std::lock_guard<std::mutex> lk(mu_);
    script_.push_back({resp, Error()});
  }
  void Fail(std::string why) {
    std::lock_guard<std::mutex> lk(mu_);
    script_.push_back({std::nullopt, Error(std::move(why))});
  }
  std::vector<net::HttpRequest> Requests() {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::deque<net::HttpResult> script_;
  std::vector<net::HttpRequest> requests_;
};

constexpr const char* kToken = "unit-Secret-token-77";

struct Fixture {
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
  std::shared_ptr<api::Client> client = std::make_shared<api::Client>(kToken, "https://x.test/api/", transport);
};

TEST(ApiJson, RecordsKeepTheirMemberNamesAndOrder) {
  api::QuerySample s;
  s.Query = 18446744073709551615ull;
  s.Database = "db";
  s.Text = "select \"x\"";
  s.Truncated = true;
  s.SampleError = "e";
  s.SampleWarnings = 2;
  s.Explain = api::Explain{1, "SIMPLE", "t", "", "ALL", "", "", 0, "", 10, 0.1f, ""};
  s.PlanJson = R"({"b":1,"a":2})";
  s.ExplainError = api::ExplainError{1064, "syntax"};
  s.ConnectionId = "42";
  EXPECT_EQ(api::ToJson(s).dump(),
            R"({"query":"18446744073709551615","db":"db","user":"","origin":"","host":0,"ts":0,"latency":0.0,)"
            R"("text":"c2VsZWN0ICJ4Ig==","truncated":true,"sampleerror":"e","samplewarnings":2,)"
            R"("explain":{"id":1,"selectType":"SIMPLE","table":"t","partitions":"","type":"ALL","possibleKeys":"",)"
            R"("key":"","keyLen":0,"ref":"","rows":10,"filtered":0.1,"extra":""},"plan":{"b":1,"a":2},)"
            R"("warnings":[],"explainError":{"code":1064,"message":"syntax"},"connectionId":"42"})");

  api::Event e;
  e.Category = "c";
  e.Action = "a";
  e.Digest = 1234;
  EXPECT_EQ(api::ToJson(e).dump(),
            R"({"start":0,"uuid":"","host":0,"type":"","category":"c","metric":"","duration":0.0,"level":"",)"
            R"("score":0.0,"digest":"1234","message":"","meta":"","action":"a"})");

  EXPECT_EQ(api::ToJson(api::AgentStatus{}).dump(), R"({"pid":0,"version":"","started":0,"sha":"","ts":0,"tasks":[]})");
}

TEST(ApiJson, DecodingIsLenientAndReadsQuotedIds) {
  const auto j = api::Json::parse(R"({"id":"1234","created":"oops","digest":"select ?","extra":1})");
  api::Query q;
  api::FromJson(j, q);
  EXPECT_EQ(q.Id, 1234u);
  EXPECT_EQ(q.Created, 0u);
  EXPECT_EQ(q.Digest, "select ?");

  api::QuerySample s;
  s.Text = std::string("\0\x01\xff", 3);
  s.Explain = api::Explain{};
  api::QuerySample back;
  api::FromJson(api::Json::parse(api::ToJson(s).dump()), back);
  EXPECT_EQ(back.Text, s.Text);
  EXPECT_TRUE(back.Explain.has_value());
}

TEST(ApiClient, QueryStringsHeadersAndMeta) {
  EXPECT_EQ(api::BuildQueryString({}), "");
  EXPECT_EQ(api::BuildQueryString({{"b", "x y"}, {"a", "1"}}), "?a=1&b=x+y");
  EXPECT_EQ(api::BuildQueryString({{"h", "1,2&c=d"}}), "?h=1%2C2%26c%3Dd");
  EXPECT_EQ(api::EscapePathSegment("qm-mysql-query"), "qm-mysql-query");
  EXPECT_EQ(api::EscapePathSegment("../x?y"), "..%2Fx%3Fy");

  EXPECT_EQ(net::CanonicalHeaderKey("x-qm-META-count"), "X-Qm-Meta-Count");
  api::ApiResponse r;
  r.Headers = {{"X-Qm-Meta-Count", "5"}, {"X-Qm-Meta-Count", "6"}, {"Content-Type", "x"}, {"Foo-X-Qm-Meta-Id", "7"}};
  EXPECT_EQ(r.Meta(), (std::map<std::string, std::string>{{"Count", "5"}, {"Foo-Id", "7"}}));

  EXPECT_EQ(net::RedactURL("https://u:p@h:1/a@b"), "https://xxxxx@h:1/a@b");
  EXPECT_EQ(net::RedactURL("https://h/x"), "https://h/x");
}

TEST(ApiClient, OutcomesMapToErrorsAndBodiesAreDecodedEvenOnErrors) {
  Fixture f;
  f.transport->Answer(302, "", {{"Location", "https://elsewhere/"}});
  api::Reply r = f.client->Queries.BulkCreate({});
  EXPECT_EQ(r.Err.Message(), "Put \"https://x.test/api/v2/queries\": api-client does not follow HTTP redirects");
  ASSERT_TRUE(r.Response);
  EXPECT_EQ(r.Response->StatusCode, 302);

  f.transport->Answer(404, R"({"a":"1","b":2})");
  auto cfg = f.client->Agents.GetConfig(17, "qm-mysql-query");
  EXPECT_EQ(cfg.Err.Message(), "HTTP Status Code: 404 Not Found");
  EXPECT_EQ(cfg.Value, (std::map<std::string, std::string>{{"a", "1"}}));

  f.transport->Answer(204);
  EXPECT_TRUE(f.client->Queries.BulkCreate({}).Ok());
  f.transport->Answer(204);
  EXPECT_EQ(f.client->Ping.Ping().Err.Message(), "HTTP Status Code: 204 No Content");

  f.transport->Fail("Post \"https://x.test/api/v2/events\": Could not resolve host");
  r = f.client->Events.Create({});
  EXPECT_FALSE(r.Response);
  EXPECT_FALSE(r.Ok());

  const auto reqs = f.transport->Requests();
  EXPECT_EQ(reqs[1].Url, "https://x.test/api/v2/hosts/17/agents/qm-mysql-query/config");
  EXPECT_FALSE(reqs[1].HasBody);
  EXPECT_EQ(reqs[0].Body, "[]\n");
}

// Whoever answers as the API decides what the response bodies hold. A body larger than any real one, one
// of many tiny values (which would take many times its size as a tree) and one nested deeper than any
// record are not read: the result stays empty, a warning says why, and the agent goes on. A real
// configuration map is read as ever.
TEST(ApiClient, HostileResponseBodiesAreRefusedNotParsed) {
  auto& logged = testsupport::CapturedLog();
  struct Case {
    const char* name;
    std::string body;
    std::string warning;  // empty: read
  };
  std::string tiny = "{\"a\":\"1\",\"z\":[";
  for (int i = 0; i < 100000; i++) tiny += "0,";
  tiny += "0]}";
  const std::string deep = "{\"a\":\"1\",\"z\":" + std::string(20000, '[') + std::string(20000, ']') + "}";
  const std::string big = "{\"a\":\"1\",\"z\":\"" + std::string(50 << 20, 'x') + "\"}";
  const Case cases[] = {
      {"real configuration", R"({"a":"1","sample-rate":"0.5"})", ""},
      {"50 MB body", big, "response body of " + std::to_string(big.size()) + " bytes not read (more than 1048576)"},
      {"many tiny values", tiny, "response body not read: JSON with more than 65536 values"},
      {"20,000 deep", deep, "response body not read: JSON nested deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logged.Clear();
    Fixture f;
    f.transport->Answer(200, c.body);
    auto cfg = f.client->Agents.GetConfig(17, "qm-mysql-query");
    EXPECT_TRUE(cfg.Ok());
    if (c.warning.empty()) {
      EXPECT_EQ(cfg.Value.at("a"), "1");
      EXPECT_EQ(logged.Text().find("not read"), std::string::npos);
    } else {
      EXPECT_TRUE(cfg.Value.empty());
      EXPECT_NE(
          logged.Text().find("api: GET https://x.test/api/v2/hosts/17/agents/qm-mysql-query/config: " + c.warning),
          std::string::npos)
          << logged.Text().substr(0, 2000);
    }
  }
}

// A statement text from the wire in another character set than UTF-8 reaches the API with the replacement
// character in place of the bytes JSON cannot carry, instead of ending the sending task.
TEST(ApiClient, TextsThatAreNotUtf8AreSentReplaced) {
  Fixture f;
  EXPECT_TRUE(f.client->Queries.BulkCreate({{1, 0, "", "select '\xe9t\xe9'"}}).Ok());
  EXPECT_EQ(f.transport->Requests().at(0).Body,
            "[{\"id\":\"1\",\"created\":0,\"type\":\"\",\"digest\":\"select '\xef\xbf\xbdt\xef\xbf\xbd'\"}]\n");
}

TEST(ApiClient, TheTokenNeverReachesTheLog) {
  auto& logged = testsupport::CapturedLog();
  logged.Clear();
  Fixture f;
  f.transport->Answer(500);
  f.transport->Fail("Put \"https://x.test/api/v2/queries\": Connection refused");
  checkin::Checkin ci;
  ci.Setup("qm-mysql-query", "1", "", f.client);
  ci.Send(1);
  queries::DigestQueue q(4);
  Channel<int> done(0);
  ASSERT_TRUE(queries::QueueQueryDigest({1234, 0, "", "select ?"}, q));
  q.Close();
  std::thread t([&] { queries::SendDigestsToAPI(*f.client, 0, q, &done, {std::chrono::milliseconds(10)}); });
  EXPECT_EQ(done.Receive(), 1);
  t.join();
  const std::string text = logged.Text();
  EXPECT_NE(text.find("checkin failed: HTTP Status Code: 500 Internal Server Error"), std::string::npos) << text;
  EXPECT_NE(text.find("-> QueryAPI: 4d2"), std::string::npos) << text;
  EXPECT_NE(text.find("error sending queries to the API: Put"), std::string::npos) << text;
  EXPECT_EQ(text.find(kToken), std::string::npos);
  EXPECT_EQ(f.transport->Requests().at(0).Headers.at(3).second, std::string("Bearer ") + kToken);
}

struct BypassCase {
  const char* host;
  bool bypass;
};

TEST(Proxy, SocksBypassRules) {
  net::PerHost p;
  p.AddFromString(" *.internal, 10.0.0.0/8,,192.168.1.5, exact.example.com., bad/99 ");
  const std::vector<BypassCase> cases = {
      {"api.internal", true},         {"internal", true},          {"x.y.internal", true},
      {"notinternal", false},         {"10.1.2.3", true},          {"11.1.2.3", false},
      {"192.168.1.5", true},          {"192.168.1.6", false},      {"exact.example.com", true},
      {"a.exact.example.com", false}, {"EXACT.example.com", true},
  };
  for (const auto& tc : cases) EXPECT_EQ(p.Bypass(tc.host), tc.bypass) << tc.host;
}

TEST(Proxy, HttpNoProxyRule) {
  const net::NoProxy np =
      net::NoProxy::Parse("example.com, .sub.org, *.zone.net, 10.0.0.0/8, 192.0.2.1, only.port:8443");
  const std::vector<std::tuple<const char*, int, bool>> cases = {
      {"example.com", 443, true}, {"a.example.com", 443, true}, {"badexample.com", 443, false},
      {"sub.org", 443, false},    {"a.sub.org", 443, true},     {"a.zone.net", 443, true},
      {"10.9.9.9", 443, true},    {"192.0.2.1", 443, true},     {"192.0.2.2", 443, false},
      {"only.port", 8443, true},  {"only.port", 443, false},    {"localhost", 443, true},
      {"127.0.0.1", 443, true},   {"::1", 443, true},           {"api.test", 443, false},
  };
  for (const auto& [host, port, bypass] : cases) EXPECT_EQ(np.Bypass(host, port), bypass) << host << ":" << port;
  EXPECT_TRUE(net::NoProxy::Parse("*").Bypass("anything.example", 443));
}

TEST(Proxy, SettingAndEnvironmentChooseTheProxy) {
  struct Case {
    const char* name;
    std::string setting;
    std::map<std::string, std::string> env;
    std::string host;
    std::string expected;  // the redacted proxy address, "" for direct, "error: ..." for a failing setting
  };
  const std::vector<Case> cases = {
      {"empty ignores the environment", "", {{"HTTP_PROXY", "http://p:1"}}, "api.test", ""},
      {"explicit http", "http://u:pw@proxy:3128", {}, "api.test", "http://xxxxx@proxy:3128"},
      {"explicit https", "https://proxy", {}, "api.test", "https://proxy:443"},
      {"explicit socks", "socks://proxy", {}, "api.test", "socks5h://proxy:1080"},
      {"explicit, no bypass", "socks5://proxy:1", {{"NO_PROXY", "*"}}, "localhost", "socks5h://proxy:1"},
      {"unknown scheme", "ftp://proxy", {}, "api.test", "error: unknown scheme ftp"},
      {"auto socks", "auto", {{"ALL_PROXY", "socks5://proxyhost:1080"}}, "api.test", "socks5h://proxyhost:1080"},
      {"auto socks zone bypass",
       "auto",
       {{"ALL_PROXY", "socks5://proxyhost:1080"}, {"NO_PROXY", "*.internal,10.0.0.0/8"}},
       "api.internal",
       ""},
      {"auto socks range bypass",
       "auto",
       {{"ALL_PROXY", "socks5://proxyhost:1080"}, {"no_proxy", "*.internal,10.0.0.0/8"}},
       "10.1.2.3",
       ""},
      {"auto, SOCKS_SERVER first",
       "auto",
       {{"SOCKS_SERVER", "socks://a:1"}, {"ALL_PROXY", "socks5://b:2"}},
       "api.test",
       "socks5h://a:1"},
      {"auto skips non-SOCKS values",
       "auto",
       {{"SOCKS_SERVER", "auto"}, {"all_proxy", "socks5://b:2"}},
       "api.test",
       "socks5h://b:2"},
      {"auto http proxy without scheme",
       "auto",
       {{"HTTP_PROXY", "proxyhost:3128"}},
       "api.test",
       "http://proxyhost:3128"},
      {"auto https proxy wins for https",
       "auto",
       {{"HTTP_PROXY", "h:1"}, {"HTTPS_PROXY", "s:2"}},
       "api.test",
       "http://s:2"},
      {"auto http proxy, loopback direct", "auto", {{"HTTP_PROXY", "proxyhost:3128"}}, "127.0.0.1", ""},
      {"auto http proxy, NO_PROXY", "auto", {{"HTTP_PROXY", "proxyhost:3128"}, {"NO_PROXY", "test"}}, "api.test", ""},
      {"auto, nothing set", "auto", {}, "api.test", ""},
      {"auto, bad HTTP_PROXY",
       "auto",
       {{"HTTP_PROXY", "ftp://x"}},
       "api.test",
       "error: invalid proxy address in HTTP_PROXY: unknown scheme ftp"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto policy = net::ProxyPolicy::FromSetting(tc.setting, EnvOf(tc.env));
    if (!policy) {
      EXPECT_EQ("error: " + policy.Err().Message(), tc.expected);
      continue;
    }
    auto p = policy->For("https", tc.host, 443);
    EXPECT_EQ(p ? p->Redacted() : "", tc.expected);
  }
  auto socks = net::FromURL("socks5://user:pa%40ss@h:9");
  ASSERT_TRUE(socks.Ok());
  EXPECT_TRUE(socks->HasUser);
  EXPECT_EQ(socks->User, "user");
  EXPECT_EQ(socks->Password, "pa@ss");
  EXPECT_EQ(socks->Redacted().find("pa"), std::string::npos);
  EXPECT_EQ(net::FromURL("http://h:1").Err().Message(), "proxy: unknown scheme: http");
}

TEST(NetSetup, EmbeddedRootsParseAndLoadOnce) {
  const std::string_view pem = net::EmbeddedRootsPem();
  size_t begins = 0;
  for (size_t at = pem.find("BEGIN CERTIFICATE"); at != std::string_view::npos;
       at = pem.find("BEGIN CERTIFICATE", at + 1)) {
    ++begins;
  }
  EXPECT_GT(begins, 100u);
  EXPECT_EQ(static_cast<size_t>(net::LoadCaRootCerts()), begins);
  EXPECT_EQ(static_cast<size_t>(net::LoadCaRootCerts()), begins);
}

TEST(Checkin, ExitedIsRefinedByThePreviousStatus) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "ExitedOK"},       {"OK", "ExitedOK"},           {"Started", "ExitedOK"}, {"ExitedOK", "ExitedOK"},
      {"Warn", "ExitedWarn"}, {"ExitedWarn", "ExitedWarn"}, {"Error", "Exited"},
  };
  for (const auto& [previous, stored] : cases) {
    checkin::Checkin ci;
    if (!previous.empty()) ci.Update("task", previous, "");
    ci.Update("task", "Exited", "bye");
    const auto snap = ci.Snapshot();
    ASSERT_EQ(snap.Tasks.size(), 1u);
    EXPECT_EQ(snap.Tasks[0].Status, stored) << "after " << previous;
    EXPECT_EQ(snap.Tasks[0].Event, "bye");
  }
}

TEST(Checkin, IdentityAndShaFromTheBuildDescription) {
  EXPECT_EQ(checkin::ShaOf("qm-mysql-query 1.0 abc123"), "abc123");
  EXPECT_EQ(checkin::ShaOf("noblanks"), "");
  EXPECT_EQ(checkin::ShaOf(" leading"), "");
  checkin::Checkin ci;
  ci.Setup("qm-mysql-query", "1.2.3", "build abc123", nullptr);
  const auto s = ci.Snapshot();
  EXPECT_EQ(s.Version, "1.2.3");
  EXPECT_EQ(s.Sha, "abc123");
  EXPECT_GT(s.Pid, 0);
  EXPECT_GT(s.Started, 0u);
  EXPECT_EQ(api::ToJson(s)["tasks"], api::Json::array());
}

TEST(Checkin, EachHostHasItsOwnSecondOfTheMinute) {
  const telemetry::Ts now{1700000030};  // 30 s into a minute
  std::set<uint32_t> seconds;
  for (uint64_t host = 1; host <= 20; ++host) {
    const telemetry::Ts next = checkin::NextCheckin(now, host);
    EXPECT_GE(next.v, 1700000040u);  // the next whole minute
    EXPECT_LT(next.v, 1700000100u);
    EXPECT_EQ(next, checkin::NextCheckin(now, host));
    EXPECT_EQ(next, checkin::NextCheckin(telemetry::Ts{1700000001}, host)) << "same minute, same second";
    seconds.insert(next.v);
  }
  EXPECT_GT(seconds.size(), 10u);
}

TEST(Checkin, SendIfDueChecksInOnceAMinute) {
  Fixture f;
  checkin::Checkin ci;
  ci.Setup("qm-mysql-query", "1", "", f.client);
  // Seconds far in the future, so that the time given (not the clock) decides.
  const telemetry::Ts start{telemetry::Ts::Now().Add(86400).Floor(60).v + 5};
  const telemetry::Ts next = checkin::NextCheckin(start, 9);
  for (uint32_t t = start.v; t <= next.v; ++t) ci.SendIfDue(9, telemetry::Ts{t});
  const auto reqs = f.transport->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Url, "https://x.test/api/v2/hosts/9/agents/qm-mysql-query/checkin");
}

TEST(Uuid, RandomHex) {
  auto a = uuid::Rand();
  auto b = uuid::Rand();
  ASSERT_TRUE(a.Ok() && b.Ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(uuid::Rand(4)->size(), 8u);
}

// The registration task over a queue prepared in advance; returns the bodies it sent.
std::vector<api::Json> RunDigests(RecordingTransport& transport, api::Client& client, int obfuscation,
                                  const std::vector<uint64_t>& ids, size_t capacity = 10) {
  queries::DigestQueue q(capacity);
  for (uint64_t id : ids) EXPECT_TRUE(queries::QueueQueryDigest({id, 0, "", "select ?"}, q));
  q.Close();
  Channel<int> done(0);
  std::thread t([&] { queries::SendDigestsToAPI(client, obfuscation, q, &done, {std::chrono::milliseconds(10)}); });
  EXPECT_EQ(done.Receive(), 1);
  t.join();
  std::vector<api::Json> bodies;
  for (const auto& r : transport.Requests()) {
    EXPECT_EQ(r.Method, "PUT");
    bodies.push_back(api::Json::parse(r.Body));
  }
  return bodies;
}

TEST(Digests, ClosingSendsWhatIsLeftInOneRequest) {
  Fixture f;
  const auto bodies = RunDigests(*f.transport, *f.client, 0, {1, 2, 3});
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0].size(), 3u);
  EXPECT_EQ(bodies[0][0]["digest"], "select ?");
}

TEST(Digests, ObfuscationLevelTwoSendsIdsOnly) {
  Fixture f;
  const auto bodies = RunDigests(*f.transport, *f.client, 2, {1234, 5});
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0][0]["id"], "1234");
  EXPECT_EQ(bodies[0][0]["digest"], "");
  EXPECT_EQ(bodies[0][1]["digest"], "");
}

TEST(Digests, FullQueueRefusesAndATickTakesAtMostTheQueueSize) {
  Fixture f;
  queries::DigestQueue q(5);
  int queued = 0;
  for (uint64_t id = 1; id <= 12; ++id) queued += queries::QueueQueryDigest({id, 0, "", "d"}, q) ? 1 : 0;
  EXPECT_EQ(queued, 5);
  Channel<int> done(0);
  std::thread t([&] { queries::SendDigestsToAPI(*f.client, 0, q, &done, {std::chrono::milliseconds(20)}); });
  for (int i = 0; i < 200 && q.Size() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (uint64_t id = 6; id <= 10; ++id) EXPECT_TRUE(queries::QueueQueryDigest({id, 0, "", "d"}, q));
  q.Close();
  EXPECT_EQ(done.Receive(), 1);
  t.join();
  const auto reqs = f.transport->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(api::Json::parse(reqs[0].Body).size(), 5u);
  EXPECT_EQ(api::Json::parse(reqs[1].Body).size(), 5u);
}

TEST(Digests, EmptyTicksSendNothingButReportTheHeartbeat) {
  Fixture f;
  queries::DigestQueue q(5);
  Channel<int> done(0);
  std::thread t([&] { queries::SendDigestsToAPI(*f.client, 0, q, &done, {std::chrono::milliseconds(10)}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  q.Close();
  EXPECT_EQ(done.Receive(), 1);
  t.join();
  EXPECT_TRUE(f.transport->Requests().empty());
  bool heartbeat = false;
  for (const auto& task : checkin::Default().Snapshot().Tasks) {
    heartbeat |= task.Name == "sendDigestsToAPI" && task.Status == "OK";
  }
  EXPECT_TRUE(heartbeat);
}

TEST(Digests, ServerErrorsAreRetriedClientErrorsDropped) {
  {
    Fixture f;
    f.transport->Answer(404);
    queries::DigestQueue q(5);
    Channel<int> done(0);
    ASSERT_TRUE(queries::QueueQueryDigest({1, 0, "", "d"}, q));
    std::thread t([&] { queries::SendDigestsToAPI(*f.client, 0, q, &done, {std::chrono::milliseconds(10)}); });
    for (int i = 0; i < 200 && f.transport->Requests().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    q.Close();
    EXPECT_EQ(done.Receive(), 1);
    t.join();
    EXPECT_EQ(f.transport->Requests().size(), 1u) << "a 404 batch is dropped, not sent again";
  }
  {
    Fixture f;
    f.transport->Fail("connection refused");
    f.transport->Answer(503);
    queries::DigestQueue q(5);
    Channel<int> done(0);
    ASSERT_TRUE(queries::QueueQueryDigest({1, 0, "", "d"}, q));
    std::thread t([&] {
      queries::SendDigestsToAPI(*f.client, 0, q, &done, {std::chrono::milliseconds(10), std::chrono::milliseconds(20)});
    });
    for (int i = 0; i < 400 && f.transport->Requests().size() < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(queries::QueueQueryDigest({2, 0, "", "d"}, q));
    q.Close();
    EXPECT_EQ(done.Receive(), 1);
    t.join();
    const auto reqs = f.transport->Requests();
    ASSERT_GE(reqs.size(), 3u);
    EXPECT_EQ(api::Json::parse(reqs[2].Body)[0]["id"], "1") << "the failed batch is sent again";
    std::set<std::string> ids;
    for (const auto& r : reqs) {
      for (const auto& qj : api::Json::parse(r.Body)) ids.insert(qj["id"].get<std::string>());
    }
    EXPECT_EQ(ids, (std::set<std::string>{"1", "2"}));
  }
}

}  // namespace
}  // namespace qm
