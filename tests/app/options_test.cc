// The agent's declared options: the usage text of the real set, and the start-up checks that follow parsing.
#include "app/options.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>

#include "app/api_config.h"
#include "log/log_capture.h"
#include "log/tempdir.h"
#include "platform/process.h"

namespace qm::app {
namespace {

struct Exited {
  int status;
};

struct Agent {
  config::Config c;
  MysqlOptions mysql;
  AgentOptions agent;
  std::string printed;
  Agent() {
    SetIdentity(c);
    c.out = [this](std::string_view t) { printed += t; };
    c.exit = [](int status) { throw Exited{status}; };
    DeclareMysqlOptions(c, mysql);
  }
  // ConfigInit with no configuration files; returns the exit status it asked for, or -1.
  int Init(std::vector<std::string> args) {
    args.insert(args.begin(), "-config-file=");
    try {
      ConfigInit(c, agent, "build description", args);
    } catch (const Exited& e) {
      return e.status;
    }
    return -1;
  }
};

// Compares with a golden file; QM_UPDATE_GOLDEN=1 rewrites it instead (review the difference before committing).
void ExpectGolden(const std::string& got, const std::string& name) {
  const std::string path = std::string(QM_TEST_DATA "/config/") + name;
  if (std::getenv("QM_UPDATE_GOLDEN")) qm::testing::WriteFile(path, got);
  EXPECT_EQ(got, qm::testing::ReadFile(path)) << name;
}

TEST(AgentOptions, UsageTextMatchesGolden) {
  Agent help;
  EXPECT_EQ(help.Init({"-help"}), 0);
  ExpectGolden(help.printed, "agent_usage.golden");
  for (const char* hidden : {"-help-secret=", "-robust-rate=", "-strip-select-columns=", "-capture-mode=", "-h="}) {
    EXPECT_EQ(help.printed.find(hidden), std::string::npos) << hidden;
  }
  Agent secret;
  EXPECT_EQ(secret.Init({"-help-secret"}), 0);
  ExpectGolden(secret.printed, "agent_usage_hidden.golden");
  EXPECT_EQ(secret.c.CurrentConfig().size(), 4u + 9u + 67u);  // built-in, MySQL and agent options
}

TEST(AgentOptions, InformationalOptionsNeedNoRequiredOptions) {
  Agent help;
  EXPECT_EQ(help.Init({"-help-secret"}), 0);
  EXPECT_NE(help.printed.find("  -robust-timeout=\"5s\""), std::string::npos);
  Agent license;
  EXPECT_EQ(license.Init({"-license"}), 0);
  EXPECT_EQ(license.printed, LicenseText());
  Agent build;
  EXPECT_EQ(build.Init({"-build-version"}), 0);
  EXPECT_EQ(build.printed, "build description\n");
}

TEST(AgentOptionsDeathTest, RequiredOptionsAndBadSourcesAreFatal) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{}, "\\[FATAL\\] .*api-token flag required\\."},
      {{"-api-token=t"}, "host-id flag required\\."},
      {{"-api-token=t", "-host-id=1", "-log-type=stderr"}, "binding flag required\\."},
      {{"-api-token=t", "-host-id=1", "-log-type=console"}, "illegal value for --log-type:console"},
      {{"-log-format=xml"}, "illegal value for --log-format:xml"},
      {{"-log-format=json"},
       R"(\{"time":"[-0-9T:.]+Z","level":"FATAL","pid":[0-9]+,"message":"api-token flag required\."\})"},
      {{"-support-ipv6=TRUE"}, "invalid value \"TRUE\" for flag -support-ipv6: value not allowed"},
      {{"-max-conn", "many"}, "invalid value \"many\" for flag -max-conn: parse error"},
      // The bearer token is never sent in clear text to another host; the password in the address is not shown.
      {{"-api-token=t", "-host-id=1", "-log-type=stderr", "-api-uri=http://u:Secret9@api.example.com/api"},
       "api-uri \"http://u:\\*\\*\\*\\*@api.example.com/api\": refusing to send the API token unencrypted"},
  };
  for (const auto& [args, message] : cases) {
    EXPECT_EXIT(Agent().Init(args), ::testing::ExitedWithCode(1), message) << args.size();
  }
}

TEST(AgentOptionsDeathTest, ValuesOutsideTheirRangeAndLeftoverArgumentsAreFatal) {
  // Each case: the option's value, and the allowed values the FATAL line must name.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-max-conn=0"}, "-max-conn: out of range; allowed: 1\\.\\.1000000"},
      {{"-web-max-digests=0"}, "-web-max-digests: out of range; allowed: 1\\.\\.100000"},
      {{"-web-listen-address=127.0.0.1:80000"}, "web-listen-address 127.0.0.1:80000: bad port"},
      {{"-web-max-digests=100001"}, "-web-max-digests: out of range; allowed: 1\\.\\.100000"},
      {{"-max-conn=-5"}, "-max-conn: out of range; allowed: 1\\.\\.1000000"},
      {{"-max-conn=2147483648"}, "-max-conn: out of range; allowed: 1\\.\\.1000000"},
      {{"-max-sample-slots=45806"}, "-max-sample-slots: out of range; allowed: 1\\.\\.45805"},
      {{"-digest-queue-size=100000000"}, "-digest-queue-size: out of range; allowed: 1\\.\\.1000000"},
      {{"-max-query-slots=2000000000"}, "-max-query-slots: out of range; allowed: 1\\.\\.1000000"},
      {{"-capture-snaplen=4294967306"}, "-capture-snaplen: out of range; allowed: 0\\.\\.2147483647"},
      {{"-capture-buflen=-1"}, "-capture-buflen: out of range; allowed: 0\\.\\.2147483647"},
      {{"-max-digest-length=3"}, "-max-digest-length: out of range; allowed: -1 or at least 16"},
      {{"-max-prep-stmts=-1"}, "-max-prep-stmts: out of range; allowed: 1\\.\\.1000000"},
      {{"-sample-interval=-1"}, "-sample-interval: out of range; allowed: at least 0"},
      {{"-log-max-backups=-2"}, "-log-max-backups: out of range; allowed: 0\\.\\.2147483647"},
      {{"-capture-subsampling=9"}, "-capture-subsampling: out of range; allowed: 0\\.\\.8"},
      {{"-num-procs=0"}, "-num-procs: out of range; allowed: 1\\.\\.1024"},
      {{"-dry-run", "false", "-max-conn=5"},
       "unexpected arguments after the options: \"false\" \"-max-conn=5\" \\(a boolean option takes its value after "
       "'=': -dry-run=false\\)"},
      {{"--", "extra"}, "unexpected arguments after the options: \"extra\"\n"},
  };
  for (const auto& [bad, message] : cases) {
    std::vector<std::string> args = {"-api-token=t", "-host-id=1", "-log-type=stderr", "-binding=127.0.0.1:3306",
                                     "-fetch-config=false"};
    args.insert(args.end(), bad.begin(), bad.end());
    EXPECT_EXIT(Agent().Init(args), ::testing::ExitedWithCode(1), "\\[FATAL\\] .*" + message) << bad[0];
  }
}

TEST(AgentOptions, DefaultsOfNote) {
  Agent a;
  DeclareAgentOptions(a.c, a.agent);
  const auto current = a.c.CurrentConfig();
  EXPECT_EQ(current.at("capture-snaplen"), "262144");
  EXPECT_EQ(current.at("digest-pfx-collapse"), "temp_,tmp_,i_tmp_");
  EXPECT_EQ(current.at("query-obfuscation"), "0");
  EXPECT_EQ(a.mysql.stripUpdateColumns.Int(), 0);
  ASSERT_TRUE(a.c.Flags().Set("strip-update-columns", "on-truncate").Ok());
  EXPECT_EQ(a.mysql.stripUpdateColumns.Int(), 64);
}

TEST(AgentOptions, SecretArgumentsAreScrubbedFromTheProcessArguments) {
  std::vector<std::string> in = {"-host-id=1",
                                 "-api-token=abc",
                                 "--api-token",
                                 "def",
                                 "-proxy-uri=http://me:pw@proxy:3128",
                                 "-api-uri",
                                 "https://a:b@c@h/api",
                                 "-proxy-uri=http://nopassword@proxy",
                                 "-log-type",
                                 "x",
                                 "--api-token=",
                                 "rest",
                                 "-api-token=ghi",
                                 "-proxy-uri=http://me:pw@proxy:3128"};
  std::vector<std::vector<char>> buffers;
  std::vector<char*> argv;
  for (const std::string& s : in) {
    buffers.emplace_back(s.begin(), s.end());
    buffers.back().push_back('\0');
  }
  for (auto& b : buffers) argv.push_back(b.data());
  ScrubSecretArguments(static_cast<int>(argv.size()), argv.data(), {"api-token"}, {"proxy-uri", "api-uri"});
  std::vector<std::string> got(argv.begin(), argv.end());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "-host-id=1", "-api-token=***", "--api-token", "***", "-proxy-uri=http://me:**@proxy:3128",
                     "-api-uri", "https://a:***@h/api", "-proxy-uri=http://nopassword@proxy", "-log-type", "x",
                     "--api-token=", "rest", "-api-token=ghi", "-proxy-uri=http://me:pw@proxy:3128"}));
}

// In a child process: 0 when start-up left the process not dumpable and without core dumps.
int DumpableAfterStartUp() {
  // Whatever an earlier test in this process did (raising the core limit again needs privileges).
  ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  if (!platform::IsDumpable()) return 2;
  const rlimit some{1 << 20, 1 << 20};
  const bool coreLimitReset = ::setrlimit(RLIMIT_CORE, &some) == 0;
  Agent a;
  (void)a.Init({"-api-token=tok-0123456789", "-help-secret"});
  rlimit core{};
  if (coreLimitReset && (::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0)) return 4;
  return platform::IsDumpable() ? 3 : 0;
}

TEST(AgentOptionsDeathTest, TheProcessIsNotDumpableOnceTheTokenIsRead) {
  EXPECT_EXIT(std::_Exit(DumpableAfterStartUp()), ::testing::ExitedWithCode(0), "");
}

TEST(ApiAddress, PlainTextOnlyToLoopback) {
  const struct {
    std::string uri;
    bool fatal, warning;
  } cases[] = {
      {"https://api.quillmere.com/api", false, false},
      {"HTTPS://u:p@api.example.com/api", false, false},
      {"http://127.0.0.1:8080/api", false, true},
      {"http://u:Secret9@127.1.2.3/api", false, true},
      {"http://[::1]:8080/api", false, true},
      {"http://localhost/api", false, true},
      {"http://LOCALHOST./api", false, true},
      {"http://api.example.com/api", true, false},
      {"http://u:Secret9@10.0.0.1/api", true, false},
      {"http://127.0.0.1.example.com/api", true, false},
      {"http://localhost@evil.example.com/api", true, false},
      {"http://[::2]/api", true, false},
      {"api.example.com/api", true, false},  // libcurl would guess http://
      {"ftp://127.0.0.1/api", true, false},
  };
  for (const auto& c : cases) {
    const ApiAddressVerdict v = CheckApiAddress(c.uri);
    EXPECT_EQ(!v.fatal.Ok(), c.fatal) << c.uri << ": " << v.fatal.Message();
    EXPECT_EQ(!v.warning.empty(), c.warning) << c.uri << ": " << v.warning;
    EXPECT_EQ((v.fatal.Message() + v.warning).find("Secret9"), std::string::npos) << c.uri;
  }
}

// Whoever answers as the API may tune sampling, digests, tags and breakdowns, within the ranges the agent
// accepts, but not paths, capture, the log, profiling, credentials or the process's limits.
TEST(ApiConfig, OnlyTuningOptionsWithinTheirRangesAreApplied) {
  auto sink = std::make_shared<qm::testing::LogCapture>();
  log::UseSink(sink);
  Agent a;
  DeclareAgentOptions(a.c, a.agent);
  ASSERT_TRUE(a.c.Parse({"-config-file=", "-sample-min-family-time=2"}, {}).Ok());
  const AgentOptions before = a.agent;
  // Besides options the API may not set: max-sample-slots above the sketch's limit, max-query-slots not an
  // integer, digest-queue-size below its range, an audit pattern that does not compile, a word ansi-quotes does
  // not know, and sample-min-family-time, which the command line set.
  const std::map<std::string, std::string> hostile = {
      {"log-dir", "/tmp/elsewhere"},    {"query-log", "/tmp/elsewhere/queries.csv"},
      {"run-dir", "/tmp/elsewhere"},    {"lock-dir", "/tmp/elsewhere"},
      {"log-type", "stderr"},           {"profiling", "cpu/1s"},
      {"binding", "10.0.0.1:3306"},     {"max-conn", "0"},
      {"api-token", "another-token"},   {"api-uri", "https://evil.example.com/api"},
      {"no-such-option", "1"},          {"max-sample-slots", "99999"},
      {"max-query-slots", "1e9"},       {"digest-queue-size", "0"},
      {"query-audit-pattern", "(open"}, {"ansi-quotes", "TRUE"},
      {"sample-min-family-time", "9"},  {"sample-interval", "60"},
      {"query-obfuscation", "1"},       {"disable-db-metrics", "true"},
      {"tag-blacklist", "a,b"},
  };

  const std::vector<std::string> applied = ApplyApiConfig(a.c, hostile);
  EXPECT_EQ(applied,
            (std::vector<std::string>{"disable-db-metrics", "query-obfuscation", "sample-interval", "tag-blacklist"}));
  EXPECT_EQ(a.agent.sampleInterval, 60);
  EXPECT_EQ(a.agent.queryObfuscation, 1);
  EXPECT_TRUE(a.agent.disableDbMetrics);
  EXPECT_EQ(a.agent.sampleMinFamilyTime, 2);
  Agent defaults;
  DeclareAgentOptions(defaults.c, defaults.agent);
  for (const auto& [name, value] : hostile) {
    if (std::find(applied.begin(), applied.end(), name) != applied.end() || name == "sample-min-family-time") continue;
    EXPECT_EQ(a.c.CurrentConfig()[name], defaults.c.CurrentConfig()[name]) << name;
    EXPECT_TRUE(sink->Contains("[WARN]") && sink->Contains("option \"" + name + "\"")) << name << sink->Text();
  }
  EXPECT_EQ(a.agent.logDir, before.logDir);
  EXPECT_EQ(a.agent.maxConn, before.maxConn);
  EXPECT_EQ(a.agent.apiToken, before.apiToken);
  EXPECT_FALSE(a.c.FlagWasSet("max-conn"));
  EXPECT_FALSE(sink->Contains("sample-min-family-time")) << sink->Text();
}

TEST(AgentOptions, LogFilePath) {
  AgentOptions a;
  a.hostId = 42;
  EXPECT_EQ(LogFilePath(a), "/var/log/quillmere/qm-mysql-query_42.log");
  a.logDir = "logs";
  EXPECT_EQ(LogFilePath(a), "logs/qm-mysql-query_42.log");
}

}  // namespace
}  // namespace qm::app

namespace qm::app {
namespace {

// With the metrics endpoint and no API token the agent runs without the API, and without the aggregator
// unless its address was given.
TEST(AgentOptions, StandaloneWithTheMetricsEndpoint) {
  const struct {
    std::vector<std::string> args;
    bool standalone, aggregator;
  } cases[] = {
      {{"-web-listen-address=127.0.0.1:9247"}, true, false},
      {{"-web-listen-address=127.0.0.1:9247", "-aggr-uri=127.0.0.1:8032"}, true, true},
      {{"-web-listen-address=127.0.0.1:9247", "-api-token=t", "-fetch-config=false"}, false, true},
  };
  for (const auto& c : cases) {
    Agent a;
    auto args = c.args;
    for (const char* more : {"-host-id=1", "-log-type=stderr", "-binding=127.0.0.1:3306"}) args.push_back(more);
    EXPECT_EQ(a.Init(args), -1);
    EXPECT_EQ(a.agent.standalone, c.standalone) << c.args.size();
    EXPECT_EQ(a.agent.useAggregator, c.aggregator) << c.args.size();
    if (c.standalone) {
      EXPECT_FALSE(a.agent.fetchConfig);
    }
  }
}

}  // namespace
}  // namespace qm::app
