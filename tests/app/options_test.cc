// The agent's declared options: the usage text of the real set, and the start-up checks that follow parsing.
#include "app/options.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "log/tempdir.h"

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
  EXPECT_EQ(secret.c.CurrentConfig().size(), 4u + 9u + 65u);  // built-in, MySQL and agent options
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
  };
  for (const auto& [args, message] : cases) {
    EXPECT_EXIT(Agent().Init(args), ::testing::ExitedWithCode(1), message) << args.size();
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
  std::vector<std::string> in = {"-host-id=1", "-api-token=abc", "--api-token", "def",           "-log-type",
                                 "x",          "--api-token=",   "rest",        "-api-token=ghi"};
  std::vector<std::vector<char>> buffers;
  std::vector<char*> argv;
  for (const std::string& s : in) {
    buffers.emplace_back(s.begin(), s.end());
    buffers.back().push_back('\0');
  }
  for (auto& b : buffers) argv.push_back(b.data());
  ScrubSecretArguments(static_cast<int>(argv.size()), argv.data(), {"api-token"});
  std::vector<std::string> got(argv.begin(), argv.end());
  EXPECT_EQ(got, (std::vector<std::string>{"-host-id=1", "-api-token=***", "--api-token", "***", "-log-type", "x",
                                           "--api-token=", "rest", "-api-token=ghi"}));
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
