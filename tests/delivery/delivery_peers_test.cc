// The delivery path against real peers on 127.0.0.1: the HTTPS test API (which records every request),
// tinyproxy and microsocks. Checks what arrives on the wire for every endpoint, how statuses, redirects and
// stalls are handled, the proxy choices, the trust store, and digest registration under load.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <thread>

#include "delivery/api_client.h"
#include "delivery/checkin.h"
#include "delivery/digests.h"
#include "delivery/netsetup.h"
#include "peers.h"
#include "test_support.h"

namespace qm {
namespace {

using nlohmann::json;
using testpeers::TestApi;
using testsupport::EnvOf;

constexpr const char* kToken = "tok-Secret-4f1c9a";

std::string Header(const json& req, const std::string& name) {
  for (const auto& h : req["headers"]) {
    if (h[0] == name) return h[1];
  }
  return "<absent>";
}

struct ClientSetup {
  std::string proxy;
  std::map<std::string, std::string> env;
  bool trustTestCa = true;
  bool overrideOsCerts = false;
  net::NetLimits limits{};
};

ClientSetup Via(std::string proxy) {
  ClientSetup s;
  s.proxy = std::move(proxy);
  return s;
}
ClientSetup Auto(std::map<std::string, std::string> env) {
  ClientSetup s;
  s.proxy = "auto";
  s.env = std::move(env);
  return s;
}

std::unique_ptr<api::Client> MakeClient(const TestApi& apiPeer, ClientSetup s = {}) {
  net::NetOptions o;
  o.Proxy = s.proxy;
  if (s.trustTestCa) s.env["SSL_CERT_FILE"] = testpeers::TestCerts().Ca;
  o.Env = EnvOf(s.env);
  o.OverrideOsCerts = s.overrideOsCerts;
  o.Limits = s.limits;
  o.ConnectTo = {apiPeer.ConnectTo()};
  auto t = net::MakeTransport(o);
  if (!t) throw std::runtime_error(t.Err().Message());
  return std::make_unique<api::Client>(kToken, apiPeer.BaseURI(), *t);
}

class DeliveryPeers : public ::testing::Test {
 protected:
  void SetUp() override { (void)testsupport::CapturedLog(); }
  TestApi api_;
};

struct EndpointCase {
  const char* name;
  std::function<api::Reply(api::Client&)> call;
  const char* method;
  const char* path;  // below /api/v2
  const char* query;
  const char* body;  // exactly, "" for none
};

TEST_F(DeliveryPeers, EveryEndpointSendsMethodPathQueryHeadersAndBody) {
  auto client = MakeClient(api_);
  const std::string agent = "qm-mysql-query";
  api::AgentStatus status{42, "1.2.3", 1700000000, "abc123", 0, {{"sendDigestsToAPI", "OK", "", 1700000001}}};
  api::Event event;
  event.Start = 1700000000;
  event.UUID = "00112233445566778899aabbccddeeff";
  event.Host = 17;
  event.Type = "Agent Startup";
  event.Level = "info";
  event.Message = "qm-mysql-query starting version 1.2.3";
  api::Host host;
  host.Id = 17;
  host.Name = "db1";
  host.Tags = {"a"};
  api::QuerySample sample;
  sample.Query = 1234;
  sample.Database = "shop";
  sample.Text = "select 1";
  sample.Warnings = {{"Note", 1003, "w"}};

  const std::vector<EndpointCase> cases = {
      {"GetConfig", [&](api::Client& c) { return c.Agents.GetConfig(17, agent); }, "GET",
       "/hosts/17/agents/qm-mysql-query/config", "", ""},
      {"ReportConfig",
       [&](api::Client& c) {
         return c.Agents.ReportConfig(17, agent, {{"b", "2"}, {"a", "1"}});
       },
       "PUT", "/hosts/17/agents/qm-mysql-query/config/current", "", "{\"a\":\"1\",\"b\":\"2\"}\n"},
      {"CheckIn", [&](api::Client& c) { return c.Agents.CheckIn(17, agent, status); }, "POST",
       "/hosts/17/agents/qm-mysql-query/checkin", "",
       "{\"pid\":42,\"version\":\"1.2.3\",\"started\":1700000000,\"sha\":\"abc123\",\"ts\":0,\"tasks\":[{\"name\":"
       "\"sendDigestsToAPI\",\"status\":\"OK\",\"event\":\"\",\"ts\":1700000001}]}\n"},
      {"SendProfile", [&](api::Client& c) { return c.Agents.SendProfile(17, agent, "cpu", "\x01\x02hi"); }, "POST",
       "/hosts/17/agents/qm-mysql-query/profiles/cpu", "", "\"AQJoaQ==\"\n"},
      {"EventsCreate", [&](api::Client& c) { return c.Events.Create(event); }, "POST", "/events", "",
       "{\"start\":1700000000,\"uuid\":\"00112233445566778899aabbccddeeff\",\"host\":17,\"type\":\"Agent "
       "Startup\",\"metric\":\"\",\"duration\":0.0,\"level\":\"info\",\"score\":0.0,\"digest\":\"0\",\"message\":"
       "\"qm-mysql-query starting version 1.2.3\",\"meta\":\"\"}\n"},
      {"BulkCreate",
       [&](api::Client& c) {
         return c.Queries.BulkCreate({{1234, 0, "", "select ?"}});
       },
       "PUT", "/queries", "", "[{\"id\":\"1234\",\"created\":0,\"type\":\"\",\"digest\":\"select ?\"}]\n"},
      {"AgentsList", [&](api::Client& c) { return c.Agents.List(17); }, "GET", "/hosts/17/agents", "", ""},
      {"AgentsPut",
       [&](api::Client& c) {
         api::Agent a;
         a.Name = "x";
         return c.Agents.Put(17, {a});
       },
       "PUT", "/hosts/17/agents", "",
       "[{\"agent\":\"x\",\"osHost\":0,\"targetHost\":0,\"version\":\"\",\"currentVersion\":\"\",\"checksum\":\"\","
       "\"autoUpgrade\":false,\"isSupervisor\":false,\"running\":false,\"enabled\":false,\"active\":false,"
       "\"needsRestart\":false,\"commandsPending\":0,\"status\":\"\",\"lastSuccessTs\":0,\"lastErrorTs\":0,"
       "\"lastErrorDesc\":\"\",\"lastErrorEvent\":\"\",\"lastSeen\":0}]\n"},
      {"ListCommands", [&](api::Client& c) { return c.Agents.ListCommands(17, agent); }, "GET",
       "/hosts/17/agents/qm-mysql-query/commands", "", ""},
      {"UpdateCommand",
       [&](api::Client& c) {
         return c.Agents.UpdateCommand(17, agent, {7, "restart", "ok"});
       },
       "PUT", "/hosts/17/agents/qm-mysql-query/commands/7", "",
       "{\"id\":7,\"command\":\"restart\",\"result\":\"ok\"}\n"},
      {"SetConfig",
       [&](api::Client& c) {
         return c.Agents.SetConfig(17, agent, {{"k", "v"}});
       },
       "PUT", "/hosts/17/agents/qm-mysql-query/config", "", "{\"k\":\"v\"}\n"},
      {"GetCurrentConfig", [&](api::Client& c) { return c.Agents.GetCurrentConfig(17, agent); }, "GET",
       "/hosts/17/agents/qm-mysql-query/config/current", "", ""},
      {"SendLog",
       [&](api::Client& c) {
         return c.Agents.SendLog(17, agent, 5, std::make_unique<testsupport::StringReader>("log line\n"));
       },
       "POST", "/hosts/17/agents/qm-mysql-query/log", "id=5", "log line\n"},
      {"HostsList",
       [&](api::Client& c) {
         return c.Hosts.List({{"b", "x y"}, {"a", "1"}});
       },
       "GET", "/hosts", "a=1&b=x+y", ""},
      {"HostsCreate", [&](api::Client& c) { return c.Hosts.Create(host); }, "POST", "/hosts", "",
       "{\"id\":17,\"uuid\":\"\",\"created\":0,\"updated\":0,\"deleted\":0,\"lastSeen\":0,\"parent\":0,\"name\":"
       "\"db1\",\"type\":\"\",\"description\":\"\",\"status\":0,\"tags\":[\"a\"],\"os\":\"\",\"arch\":\"\","
       "\"discovered\":0}\n"},
      {"HostsGetConfig", [&](api::Client& c) { return c.Hosts.GetConfig(17); }, "GET", "/hosts/17/config", "", ""},
      {"GetCredentials", [&](api::Client& c) { return c.Hosts.GetCredentials(17, "mysql"); }, "GET",
       "/hosts/17/credentials", "type=mysql", ""},
      {"SetCredentials",
       [&](api::Client& c) {
         return c.Hosts.SetCredentials(17, "mysql", {{"user", "u"}});
       },
       "PUT", "/hosts/17/credentials", "type=mysql", "{\"user\":\"u\"}\n"},
      {"ModifyProperties",
       [&](api::Client& c) {
         return c.Hosts.ModifyProperties(17, {{"name", "db2"}});
       },
       "PUT", "/hosts/17", "", "{\"name\":\"db2\"}\n"},
      {"ReportVariables",
       [&](api::Client& c) {
         return c.Hosts.ReportVariables(17, {{"sql_mode", ""}});
       },
       "PUT", "/hosts/17/variables", "", "{\"sql_mode\":\"\"}\n"},
      {"AddSeries",
       [&](api::Client& c) {
         return c.Metrics.AddSeries({{17, {{"m", 100, {{100, 1.5}}}}}});
       },
       "POST", "/metrics/series", "",
       "[{\"host\":17,\"metrics\":[{\"name\":\"m\",\"startts\":100,\"points\":[{\"X\":100,\"Y\":1.5}]}]}]\n"},
      {"Ping", [&](api::Client& c) { return c.Ping.Ping(); }, "HEAD", "/ping", "", ""},
      {"AuthPing", [&](api::Client& c) { return c.Ping.AuthPing(); }, "HEAD", "/ping", "auth=1", ""},
      {"QueriesCreate",
       [&](api::Client& c) {
         return c.Queries.Create({99, 0, "", "select ?"});
       },
       "POST", "/queries", "", "{\"id\":\"99\",\"created\":0,\"type\":\"\",\"digest\":\"select ?\"}\n"},
      {"AddSamples", [&](api::Client& c) { return c.Queries.AddSamples({sample}); }, "POST", "/queries/samples", "",
       "[{\"query\":\"1234\",\"db\":\"shop\",\"user\":\"\",\"origin\":\"\",\"host\":0,\"ts\":0,\"latency\":0.0,"
       "\"text\":\"c2VsZWN0IDE=\",\"truncated\":false,\"warnings\":[{\"level\":\"Note\",\"code\":1003,\"message\":"
       "\"w\"}]}]\n"},
      {"ListSamples",
       [&](api::Client& c) {
         return c.Queries.ListSamples(
             {.Query = 99, .Hosts = {1, 2}, .From = 1, .Until = 2, .NestText = true, .Limit = 10});
       },
       "GET", "/queries/samples", "from=1&host=1%2C2&limit=10&nest=text&query=99&until=2", ""},
  };

  for (size_t i = 0; i < cases.size(); ++i) {
    const EndpointCase& tc = cases[i];
    SCOPED_TRACE(tc.name);
    const api::Reply r = tc.call(*client);
    EXPECT_TRUE(r.Ok()) << r.Err.Message();
    const auto reqs = api_.Requests();
    ASSERT_EQ(reqs.size(), i + 1);
    const json& req = reqs.back();
    EXPECT_EQ(req["method"], tc.method);
    EXPECT_EQ(req["path"], std::string("/api/v2") + tc.path);
    EXPECT_EQ(req["query"], tc.query);
    EXPECT_EQ(req["body"], tc.body);
    EXPECT_EQ(Header(req, "Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(Header(req, "User-Agent"), "quillmere-api-client/v0.2.4");
    EXPECT_EQ(Header(req, "Accept"), "application/json");
    EXPECT_EQ(Header(req, "Cache-Control"), "no-cache, no-store");
    EXPECT_EQ(Header(req, "Pragma"), "no-cache");
    EXPECT_EQ(Header(req, "Content-Type"), std::string(tc.name) == "SendLog" ? "" : "application/json");
    EXPECT_EQ(Header(req, "Content-Encoding"), "<absent>");
  }
}

TEST_F(DeliveryPeers, GzipStreamArrivesCompressedAndWhole) {
  auto client = MakeClient(api_);
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "{\"n\":" + std::to_string(i) + "}\n";
  api::Stream body{std::make_unique<testsupport::StringReader>(big), "application/json", true};
  const api::Reply r = client->MakeRequest("POST", "/profiles", {}, body, nullptr);
  ASSERT_TRUE(r.Ok()) << r.Err.Message();
  const auto reqs = api_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0]["gzip"].get<bool>());
  EXPECT_EQ(Header(reqs[0], "Content-Encoding"), "gzip");
  EXPECT_EQ(reqs[0]["body"], big);
}

struct StatusCase {
  int status;
  const char* error;  // "" for none; for redirects the end of the text
};

TEST_F(DeliveryPeers, StatusesRedirectsAndMeta) {
  auto client = MakeClient(api_);
  const std::vector<StatusCase> cases = {
      {200, ""},
      {201, ""},
      {204, ""},
      {404, "HTTP Status Code: 404 Not Found"},
      {500, "HTTP Status Code: 500 Internal Server Error"},
      {302, "api-client does not follow HTTP redirects"},
  };
  for (const StatusCase& tc : cases) {
    SCOPED_TRACE(tc.status);
    const size_t before = api_.Requests().size();
    api_.Control({{"default", {{"status", tc.status}, {"headers", {{"X-Qm-Meta-Count", "5"}}}}}});
    const api::Reply r = client->Agents.CheckIn(17, "qm-mysql-query", {});
    ASSERT_TRUE(r.Response.has_value());
    EXPECT_EQ(r.Response->StatusCode, tc.status);
    EXPECT_EQ(r.Response->Meta().at("Count"), "5");
    const std::string expected = tc.error;
    if (expected.empty()) {
      EXPECT_TRUE(r.Ok()) << r.Err.Message();
    } else if (tc.status == 302) {
      EXPECT_TRUE(r.Err.Message().ends_with(expected)) << r.Err.Message();
    } else {
      EXPECT_EQ(r.Err.Message(), expected);
    }
    EXPECT_EQ(api_.Requests().size(), before + 1) << "exactly one request, no redirect followed";
  }
}

// A 50 MB configuration body (under the old 64 MB cap, and what took the agent to 1.79 GB): the transfer is
// cut off at the cap, the call fails with the reason, and the next call goes through as usual.
TEST_F(DeliveryPeers, OversizedBodyIsCutOffAtTheCap) {
  auto client = MakeClient(api_);
  api_.Control({{"script", {{{"status", 200}, {"body", "[\"0123456789abcdef\","}, {"repeat", (50 << 20) / 20}}}},
                {"default", {{"status", 200}, {"body", R"({"log-level":"4"})"}}}});
  auto big = client->Agents.GetConfig(17, "qm-mysql-query");
  EXPECT_TRUE(big.Err.Message().ends_with("response body larger than 1048576 bytes")) << big.Err.Message();
  EXPECT_TRUE(big.Value.empty());
  auto next = client->Agents.GetConfig(17, "qm-mysql-query");
  ASSERT_TRUE(next.Ok()) << next.Err.Message();
  EXPECT_EQ(next.Value.at("log-level"), "4");
}

TEST_F(DeliveryPeers, CheckinAndStartupEventAsTheApiSeesThem) {
  auto& logged = testsupport::CapturedLog();
  std::shared_ptr<api::Client> client = MakeClient(api_);
  checkin::Checkin ci;
  ci.Setup("qm-mysql-query", "1.2.3", "qm-mysql-query 1.2.3 built from abc123", client);
  ci.Update("sendDigestsToAPI", "OK", "");

  const std::vector<std::pair<int, std::string>> cases = {
      {200, "checkin OK"},
      {204, "checkin failed with http status 204 204 No Content"},
      {500, "checkin failed: HTTP Status Code: 500 Internal Server Error"},
  };
  for (const auto& [status, line] : cases) {
    logged.Clear();
    api_.Control({{"default", {{"status", status}}}});
    ci.Send(17);
    EXPECT_NE(logged.Text().find(line), std::string::npos) << logged.Text();
  }
  const json body = json::parse(api_.Requests().back()["body"].get<std::string>());
  EXPECT_EQ(body["sha"], "abc123");
  EXPECT_EQ(body["ts"], 0);
  EXPECT_EQ(body["tasks"][0]["name"], "sendDigestsToAPI");

  api_.Control({{"default", {{"status", 201}}}});
  logged.Clear();
  checkin::SendStartupEvent(*client, 17, "qm-mysql-query", "1.2.3");
  EXPECT_NE(logged.Text().find("sent agent startup event to API"), std::string::npos);
  const json req = api_.Requests().back();
  EXPECT_EQ(req["path"], "/api/v2/events");
  const json ev = json::parse(req["body"].get<std::string>());
  EXPECT_EQ(ev["type"], "Agent Startup");
  EXPECT_EQ(ev["level"], "info");
  EXPECT_EQ(ev["message"], "qm-mysql-query starting version 1.2.3");
  EXPECT_EQ(ev["host"], 17);
  EXPECT_EQ(ev["digest"], "0");
  EXPECT_EQ(ev["uuid"].get<std::string>().size(), 32u);
  EXPECT_FALSE(ev.contains("category"));
  EXPECT_FALSE(ev.contains("action"));

  api_.Control({{"default", {{"status", 404}}}});
  logged.Clear();
  checkin::SendStartupEvent(*client, 17, "qm-mysql-query", "1.2.3");
  EXPECT_NE(logged.Text().find("could not send agent startup event to API"), std::string::npos);
  EXPECT_EQ(logged.Text().find(kToken), std::string::npos) << "the token never reaches the log";
}

TEST_F(DeliveryPeers, StalledApiTimesOutAtTheLimitAndTheCallerGoesOn) {
  auto& logged = testsupport::CapturedLog();
  logged.Clear();
  ClientSetup s;
  s.limits.Request = std::chrono::milliseconds(1500);
  auto client = MakeClient(api_, s);
  api_.Control({{"script", {{{"stall", 8}}}}, {"default", {{"status", 201}}}});
  const auto start = std::chrono::steady_clock::now();
  const api::Reply stalled = client->Queries.BulkCreate({{1, 0, "", "x"}});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(stalled.Ok());
  EXPECT_NE(stalled.Err.Message().find("timed out"), std::string::npos) << stalled.Err.Message();
  EXPECT_GE(elapsed, std::chrono::milliseconds(1400));
  EXPECT_LT(elapsed, std::chrono::seconds(6));
  const api::Reply next = client->Queries.BulkCreate({{2, 0, "", "y"}});
  EXPECT_TRUE(next.Ok()) << next.Err.Message();
  EXPECT_EQ(logged.Text().find(kToken), std::string::npos);
}

TEST_F(DeliveryPeers, StalledTlsHandshakeEndsAtItsOwnLimit) {
  ClientSetup s;
  s.limits.TlsHandshake = std::chrono::milliseconds(1000);
  auto client = MakeClient(api_, s);
  api_.Control({{"tls_stall", true}});
  const auto start = std::chrono::steady_clock::now();
  const api::Reply r = client->Ping.Ping();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_NE(r.Err.Message().find("TLS handshake timeout"), std::string::npos) << r.Err.Message();
  EXPECT_LT(elapsed, std::chrono::seconds(6));
}

struct TrustCase {
  const char* name;
  bool otherHostCert;
  bool trustTestCa;
  bool overrideOsCerts;
  bool accepted;
};

TEST(DeliveryTrust, ServerCertificatesAreVerified) {
  const std::vector<TrustCase> cases = {
      {"test CA through SSL_CERT_FILE", false, true, false, true},
      {"system store alone", false, false, false, false},
      {"embedded roots only, SSL_CERT_FILE ignored", false, true, true, false},
      {"certificate for another host name", true, true, false, false},
  };
  for (const TrustCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestApi apiPeer(tc.otherHostCert);
    ClientSetup s;
    s.trustTestCa = tc.trustTestCa;
    s.overrideOsCerts = tc.overrideOsCerts;
    auto client = MakeClient(apiPeer, s);
    const api::Reply r = client->Ping.Ping();
    EXPECT_EQ(r.Ok(), tc.accepted) << r.Err.Message();
    EXPECT_EQ(apiPeer.Requests().empty(), !tc.accepted);
  }
}

// Proxies. The API is addressed as api.qm.test (sent to 127.0.0.1), so the proxies' logs show 127.0.0.1:PORT.
class DeliveryProxies : public DeliveryPeers {
 protected:
  std::string Target() const { return "127.0.0.1:" + std::to_string(api_.Port()); }
};

TEST_F(DeliveryProxies, ExplicitHttpProxyWithCredentials) {
  testpeers::Proxy proxy = testpeers::StartTinyproxy("qmuser", "pr0xy-pass");
  auto& logged = testsupport::CapturedLog();
  logged.Clear();
  auto good = MakeClient(api_, Via("http://qmuser:pr0xy-pass@127.0.0.1:" + std::to_string(proxy.Port)));
  const api::Reply r = good->Ping.Ping();
  EXPECT_TRUE(r.Ok()) << r.Err.Message();
  EXPECT_NE(proxy.Log().find("CONNECT " + Target()), std::string::npos) << proxy.Log();
  EXPECT_EQ(api_.Requests().size(), 1u);

  auto bad = MakeClient(api_, Via("http://qmuser:wrong@127.0.0.1:" + std::to_string(proxy.Port)));
  EXPECT_FALSE(bad->Ping.Ping().Ok());
  EXPECT_EQ(api_.Requests().size(), 1u);
  EXPECT_EQ(logged.Text().find("pr0xy-pass"), std::string::npos) << "proxy credentials are never logged";
}

TEST_F(DeliveryProxies, ExplicitSocks5ProxyWithCredentials) {
  testpeers::Proxy proxy = testpeers::StartMicrosocks("socksuser", "s0cks-pass");
  auto good = MakeClient(api_, Via("socks5://socksuser:s0cks-pass@127.0.0.1:" + std::to_string(proxy.Port)));
  const api::Reply r = good->Ping.Ping();
  EXPECT_TRUE(r.Ok()) << r.Err.Message();
  EXPECT_NE(proxy.Log().find("connected to " + Target()), std::string::npos) << proxy.Log();

  auto bad = MakeClient(api_, Via("socks://socksuser:wrong@127.0.0.1:" + std::to_string(proxy.Port)));
  EXPECT_FALSE(bad->Ping.Ping().Ok());
  EXPECT_EQ(api_.Requests().size(), 1u);
}

TEST_F(DeliveryProxies, AutoTakesSocksFromTheEnvironmentWithItsBypassList) {
  testpeers::Proxy proxy = testpeers::StartMicrosocks("u", "p");
  const std::string url = "socks5://u:p@127.0.0.1:" + std::to_string(proxy.Port);
  // Bypassed: the zone covers api.qm.test, so the connection is direct and microsocks sees nothing.
  auto bypassed = MakeClient(api_, Auto({{"ALL_PROXY", url}, {"NO_PROXY", "*.qm.test, 10.0.0.0/8"}}));
  EXPECT_TRUE(bypassed->Ping.Ping().Ok());
  EXPECT_EQ(proxy.Log().find("connected to"), std::string::npos) << proxy.Log();
  // Not bypassed; SOCKS_SERVER with an unusable value is skipped.
  auto proxied = MakeClient(api_, Auto({{"SOCKS_SERVER", "auto"}, {"all_proxy", url}}));
  EXPECT_TRUE(proxied->Ping.Ping().Ok());
  EXPECT_NE(proxy.Log().find("connected to " + Target()), std::string::npos) << proxy.Log();
  EXPECT_EQ(api_.Requests().size(), 2u);
}

TEST_F(DeliveryProxies, AutoTakesTheHttpProxyFromTheEnvironment) {
  testpeers::Proxy proxy = testpeers::StartTinyproxy("", "");
  const std::string hostPort = "127.0.0.1:" + std::to_string(proxy.Port);  // no scheme: http:// is assumed
  auto bypassed = MakeClient(api_, Auto({{"HTTP_PROXY", hostPort}, {"NO_PROXY", "qm.test"}}));
  EXPECT_TRUE(bypassed->Ping.Ping().Ok());
  EXPECT_EQ(proxy.Log().find("Request ("), std::string::npos) << proxy.Log();
  auto proxied = MakeClient(api_, Auto({{"http_proxy", hostPort}}));
  const api::Reply r = proxied->Ping.Ping();
  EXPECT_TRUE(r.Ok()) << r.Err.Message();
  EXPECT_NE(proxy.Log().find("CONNECT " + Target()), std::string::npos) << proxy.Log();
}

TEST_F(DeliveryProxies, NoSettingMeansDirectWhateverTheEnvironmentSays) {
  // libcurl's own reading of the proxy variables must stay off: these point at a port nothing listens on.
  const std::string dead = "http://127.0.0.1:" + std::to_string(testpeers::FreePort());
  setenv("HTTPS_PROXY", dead.c_str(), 1);
  setenv("ALL_PROXY", dead.c_str(), 1);
  ClientSetup s;
  s.env = {{"HTTPS_PROXY", dead}, {"ALL_PROXY", dead}};
  auto client = MakeClient(api_, s);
  const api::Reply r = client->Ping.Ping();
  unsetenv("HTTPS_PROXY");
  unsetenv("ALL_PROXY");
  EXPECT_TRUE(r.Ok()) << r.Err.Message();
}

TEST(DeliveryNetSetup, BadProxySettingsAreErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ftp://proxy:21", "unknown scheme ftp"},
      {"no scheme at all", "invalid proxy URL"},
  };
  for (const auto& [setting, error] : cases) {
    net::NetOptions o;
    o.Proxy = setting;
    o.Env = EnvOf({});
    const Error e = net::NetSetup(o);
    EXPECT_NE(e.Message().find(error), std::string::npos) << setting << ": " << e.Message();
  }
}

// Digest registration under load: 10,000 new families offered as analytics would (a refused family is offered
// again at its next sighting) reach the API in bulk requests of at most the queue's size, none lost.
TEST_F(DeliveryPeers, TenThousandFamiliesReachTheApiInBulk) {
  constexpr size_t kFamilies = 10000, kQueueSize = 2500;
  auto client = MakeClient(api_);
  queries::DigestQueue queue(kQueueSize);
  Channel<int> done(0);
  std::thread task([&] { queries::SendDigestsToAPI(*client, 0, queue, &done); });

  std::vector<bool> registered(kFamilies, false);
  size_t remaining = kFamilies;
  size_t firstPassQueued = 0;
  for (int pass = 0; remaining > 0 && pass < 400; ++pass) {
    for (size_t i = 0; i < kFamilies; ++i) {
      if (registered[i]) continue;
      if (queries::QueueQueryDigest({1000000 + i, 0, "", "select ? from t" + std::to_string(i)}, queue)) {
        registered[i] = true;
        --remaining;
      }
    }
    if (pass == 0) firstPassQueued = kFamilies - remaining;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(firstPassQueued, kQueueSize) << "a full queue refuses at once";
  EXPECT_EQ(remaining, 0u);
  queue.Close();
  EXPECT_EQ(done.Receive(), 1);
  task.join();

  std::set<uint64_t> seen;
  size_t requests = 0;
  for (const json& req : api_.Requests()) {
    ASSERT_EQ(req["path"], "/api/v2/queries");
    const json batch = json::parse(req["body"].get<std::string>());
    EXPECT_LE(batch.size(), kQueueSize);
    ++requests;
    for (const json& q : batch) {
      EXPECT_TRUE(seen.insert(std::stoull(q["id"].get<std::string>())).second) << "sent twice";
    }
  }
  EXPECT_EQ(seen.size(), kFamilies);
  EXPECT_GE(requests, kFamilies / kQueueSize);
  EXPECT_LE(requests, kFamilies / kQueueSize + 2);
}

TEST_F(DeliveryPeers, FailedBatchIsSentAgainAfterServerErrors) {
  auto client = MakeClient(api_);
  queries::DigestQueue queue(10);
  Channel<int> done(0);
  api_.Control({{"script", {{{"status", 500}}, {{"status", 503}}}}, {"default", {{"status", 201}}}});
  for (uint64_t id : {1u, 2u, 3u}) ASSERT_TRUE(queries::QueueQueryDigest({id, 0, "", "q"}, queue));
  std::thread task([&] {
    queries::SendDigestsToAPI(*client, 0, queue, &done,
                              {std::chrono::milliseconds(100), std::chrono::milliseconds(300)});
  });
  for (int i = 0; i < 100 && api_.Requests().size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  queue.Close();
  EXPECT_EQ(done.Receive(), 1);
  task.join();
  const auto reqs = api_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const json& req : reqs) {
    EXPECT_EQ(json::parse(req["body"].get<std::string>()).size(), 3u) << "the same batch each time";
  }
}

}  // namespace
}  // namespace qm
