// The option set and the precedence chain: command-line forms, environment, configuration files, defaults,
// the usage text, and masked secrets.
#include "config/config.h"

#include <gtest/gtest.h>

#include "log/tempdir.h"

namespace qm::config {
namespace {

using qm::testing::ReadFile;
using qm::testing::TempDir;
using qm::testing::WriteFile;

struct Exited {
  int status;
};

// A config whose printing is captured and whose exits throw.
struct TestConfig {
  Config c;
  std::string printed;
  TestConfig(std::string name = "prog") {
    c.Name = std::move(name);
    c.Version = "1.2.3";
    c.Synopsis = "a test program";
    c.EnvPrefix = "QM";
    c.out = [this](std::string_view t) { printed += t; };
    c.exit = [](int status) { throw Exited{status}; };
  }
};

TEST(Config, PrecedenceCommandLineThenEnvironmentThenFilesInOrderThenDefault) {
  TempDir dir;
  WriteFile(dir.Path("first.json"), R"({"a": "file1", "b": "file1", "c": "file1"})");
  WriteFile(dir.Path("second.json"), R"({"a": "file2", "b": "file2", "c": "file2", "d": "file2"})");
  TestConfig t;
  t.c.ConfigFile = dir.Path("first.json") + "," + dir.Path("second.json");
  std::string a = "default", b = "default", c = "default", d = "default", e = "default";
  t.c.Add(&a, "a", "");
  t.c.Add(&b, "b", "");
  t.c.Add(&c, "c", "");
  t.c.Add(&d, "d", "");
  t.c.Add(&e, "e", "");
  ASSERT_TRUE(t.c.Parse({"-a", "cmdline"}, {"QM_A=env", "QM_B=env"}).Ok());
  const std::pair<std::string*, const char*> want[] = {
      {&a, "cmdline"}, {&b, "env"}, {&c, "file1"}, {&d, "file2"}, {&e, "default"}};
  for (const auto& [var, value] : want) EXPECT_EQ(*var, value);
  EXPECT_TRUE(t.c.FlagWasSet("d"));
  EXPECT_FALSE(t.c.FlagWasSet("e"));
}

TEST(Config, CommandLineForms) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // n, s, b and the remaining arguments, or the error
  };
  const Case cases[] = {
      {{"-n", "5", "-s=x", "-b"}, "5 x true []"},
      {{"--n=5", "--s", "-x", "--b=false"}, "5 -x false []"},  // a value may start with a dash
      {{"-b", "false", "-n", "5"}, "0  true [false -n 5]"},    // a bare boolean takes no next argument
      {{"-n=1", "rest", "-s=x"}, "1  false [rest -s=x]"},      // options end at the first non-option
      {{"-n=1", "--", "-s=x"}, "1  false [-s=x]"},
      {{"-n=1", "-", "-s=x"}, "1  false [- -s=x]"},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"---n=1"}, "bad flag syntax: ---n=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"-b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error"},
      {{"-n=x"}, "invalid value \"x\" for flag -n: parse error"},
  };
  for (const Case& tc : cases) {
    TestConfig t;
    long n = 0;
    std::string s;
    bool b = false;
    t.c.Add(&n, "n", "");
    t.c.Add(&s, "s", "");
    t.c.Add(&b, "b", "");
    Error err = t.c.Parse(tc.args, {});
    std::string got;
    if (err) {
      got = err.Message();
    } else {
      std::string rest;
      for (const std::string& r : t.c.Flags().Args()) rest += (rest.empty() ? "" : " ") + r;
      got = fmt::format("{} {} {} [{}]", n, s, b, rest);
    }
    EXPECT_EQ(got, tc.want) << tc.args[0];
  }
}

TEST(Config, EnvironmentNames) {
  TestConfig t;
  std::string debugQueries, apiToken = "default";
  long maxConn = 1;
  t.c.Add(&debugQueries, "debug-queries", "");
  t.c.Add(&apiToken, "api-token", "");
  t.c.Add(&maxConn, "max-conn", "");
  auto m = t.c.Normalize({"QM_DEBUG_QUERIES=1=2", "qm_other=1", "QMX_FOO=1", "QM_NOVALUE", "QM_API_TOKEN="});
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"debug-queries", "1=2"}, {"api-token", ""}}));
  // Undeclared names and unreadable values in the environment are ignored.
  ASSERT_TRUE(t.c.Parse({}, {"QM_DEBUG_QUERIES=7", "QM_API_TOKEN=", "QM_MAX_CONN=many", "QM_NOPE=1"}).Ok());
  EXPECT_EQ(debugQueries, "7");
  EXPECT_EQ(apiToken, "");
  EXPECT_EQ(maxConn, 1);

  TestConfig bad;
  bad.c.EnvPrefix = "A=B";
  EXPECT_EQ(bad.c.Parse({"-nope"}, {}).Message(), "invalid character in environment prefix: '='");
}

TEST(Config, ConfigurationFiles) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* content;  // nullptr: no such file
    std::vector<std::string> args;
    std::string want;  // "ok max-conn=... token=..." or the error's beginning
  };
  const Case cases[] = {
      {"whole number", R"({"max-conn": 1000000})", {}, "ok 1000000 default"},
      {"whole number written as a float", R"({"max-conn": 1e6})", {}, "ok 1000000 default"},
      {"number as text", R"({"max-conn": "0x10"})", {}, "ok 16 default"},
      {"fraction into an integer", R"({"max-conn": 0.5})", {}, "invalid value \"0.5\" for flag -max-conn: parse error"},
      {"unreadable value", R"({"max-conn": "lots"})", {}, "invalid value \"lots\" for flag -max-conn: parse error"},
      {"null", R"({"api-token": null})", {}, "ok 8000 <nil>"},
      {"undeclared member", R"({"nope": [1, {"a": 2}], "api-token": "tok"})", {}, "ok 8000 tok"},
      {"command line wins, file value unread", R"({"max-conn": "lots"})", {"-max-conn=3"}, "ok 3 default"},
      {"malformed", R"({"max-conn": )", {}, "[json.exception.parse_error.101]"},
      {"not an object", R"([1, 2])", {}, "configuration file: expected a JSON object"},
      {"missing default file", nullptr, {}, "ok 8000 default"},
  };
  for (const Case& tc : cases) {
    TestConfig t;
    const std::string path = dir.Path("c.json");
    std::remove(path.c_str());
    if (tc.content) WriteFile(path, tc.content);
    t.c.ConfigFile = path;
    long maxConn = 8000;
    std::string token = "default";
    t.c.Add(&maxConn, "max-conn", "");
    t.c.Add(&token, "api-token", "");
    Error err = t.c.Parse(tc.args, {});
    const std::string got = err ? err.Message() : fmt::format("ok {} {}", maxConn, token);
    if (tc.want.rfind("ok ", 0) == 0) {
      EXPECT_EQ(got, tc.want) << tc.name;
    } else {
      EXPECT_EQ(got.rfind(path + ": " + tc.want, 0), 0u) << tc.name << ": " << got;
    }
  }
}

// Values are turned into text (and printed by help) by walking them, so a file's nesting must not decide how
// deep that goes: a member nested 20,000 deep is refused while the file is read, with the path and the reason;
// nesting up to the limit (64 containers, the file's own object included) is read as before.
TEST(Config, DeeplyNestedFileIsRefusedNotACrash) {
  TempDir dir;
  const auto nested = [](int depth) {  // the member's value inside the file's object: depth - 1 arrays
    return "{\"api-token\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  const std::string deep = dir.Path("deep.json"), limit = dir.Path("limit.json"), over = dir.Path("over.json");
  WriteFile(deep, nested(20000));
  WriteFile(limit, nested(64));
  WriteFile(over, nested(65));
  using Run = std::pair<std::string, std::vector<std::string>>;
  for (const auto& [path, args] : {Run{deep, {"-help"}}, Run{over, {}}}) {
    TestConfig t;
    std::string token;
    t.c.ConfigFile = path;
    t.c.Add(&token, "api-token", "");
    EXPECT_EQ(t.c.Parse(args, {}).Message(), path + ": JSON nested deeper than 64 levels");
  }
  TestConfig t;
  std::string token;
  t.c.ConfigFile = limit;
  t.c.Add(&token, "api-token", "");
  ASSERT_TRUE(t.c.Parse({}, {}).Ok());
  EXPECT_EQ(token, std::string(63, '[') + std::string(63, ']'));
}

TEST(Config, NamedFileMustExist) {
  TempDir dir;
  const std::string missing = dir.Path("missing.json");
  TestConfig t;
  EXPECT_EQ(t.c.Parse({"-config-file", missing}, {}).Message(), "open " + missing + ": No such file or directory");
  TestConfig viaEnv;
  EXPECT_FALSE(viaEnv.c.Parse({}, {"QM_CONFIG_FILE=" + missing}).Ok());
  // An empty piece of the default list is just another missing default file.
  TestConfig emptyPiece;
  emptyPiece.c.ConfigFile = "," + missing;
  EXPECT_TRUE(emptyPiece.c.Parse({}, {}).Ok());
}

TEST(Config, VersionBeforeFilesHelpAfterThem) {
  TempDir dir;
  WriteFile(dir.Path("bad.json"), "{");
  TestConfig v;
  v.c.ConfigFile = dir.Path("bad.json");
  try {
    (void)v.c.Parse({"--version"}, {});
    FAIL() << "no exit";
  } catch (const Exited& e) {
    EXPECT_EQ(e.status, 0);
  }
  EXPECT_EQ(v.printed, "prog version 1.2.3\n");

  TestConfig h;
  h.c.ConfigFile = dir.Path("bad.json");
  EXPECT_FALSE(h.c.Parse({"-h"}, {}).Ok());
  EXPECT_EQ(h.printed, "");
}

TEST(Config, HelpShowsEffectiveValues) {
  TestConfig t;
  long n = 1;
  t.c.Add(&n, "n", "a number");
  try {
    (void)t.c.Parse({"-help"}, {"QM_N=9"});
    FAIL() << "no exit";
  } catch (const Exited& e) {
    EXPECT_EQ(e.status, 0);
  }
  EXPECT_NE(t.printed.find("  -n" + std::string(27, ' ') + "\"9\"\n"), std::string::npos) << t.printed;
}

TEST(Config, SetMultipleFillsOnlyUnsetOptions) {
  TestConfig t;
  std::string a = "a0", b = "b0";
  long n = 1;
  t.c.Add(&a, "a", "");
  t.c.Add(&b, "b", "");
  t.c.Add(&n, "n", "");
  ASSERT_TRUE(t.c.Parse({"-a=cmd"}, {}).Ok());
  t.c.SetMultiple({{"a", "api"}, {"b", "api"}, {"n", "bad"}, {"zz", "1"}});
  EXPECT_EQ(a, "cmd");
  EXPECT_EQ(b, "api");
  EXPECT_EQ(n, 1);
  t.c.SetMultiple({{"b", "again"}});  // set by the first call: kept
  EXPECT_EQ(b, "api");
  EXPECT_EQ(t.c.Flags().Set("zz", "1").Message(), "no such flag -zz");
  EXPECT_TRUE(flagWasSet(t.c.Flags(), "b"));
  EXPECT_FALSE(flagWasSet(t.c.Flags(), "zz"));
}

TEST(Config, BoundsRefuseValuesFromEverySourceAndNameTheAllowedOnes) {
  struct Bounded {
    TestConfig t;
    long n = 5;
    unsigned long u = 1;
    long d = 2048;
    double f = 0.5;
    Bounded() {
      t.c.Add(&n, "n", "");
      t.c.Add(&u, "u", "");
      t.c.Add(&d, "d", "");
      t.c.Add(&f, "f", "");
      t.c.Limit("n", IntBounds{1, 10, {}});
      t.c.Limit("u", IntBounds{0, 5, {}});
      t.c.Limit("d", IntBounds{16, std::numeric_limits<int64_t>::max(), -1});
      t.c.Limit("f", FloatBounds{0, 1});
    }
    std::string Values() const { return fmt::format("{} {} {} {}", n, u, d, f); }
  };
  const std::pair<std::string, std::string> cases[] = {
      {"-n=10", "10 1 2048 0.5"},
      {"-n=1", "1 1 2048 0.5"},
      {"-n=0", "invalid value \"0\" for flag -n: out of range; allowed: 1..10"},
      {"-n=99999999999999999999", "invalid value \"99999999999999999999\" for flag -n: out of range; allowed: 1..10"},
      {"-u=-1", "invalid value \"-1\" for flag -u: out of range; allowed: 0..5"},
      {"-u=6", "invalid value \"6\" for flag -u: out of range; allowed: 0..5"},
      {"-u=x", "invalid value \"x\" for flag -u: parse error"},
      {"-d=-1", "5 1 -1 0.5"},
      {"-d=16", "5 1 16 0.5"},
      {"-d=15", "invalid value \"15\" for flag -d: out of range; allowed: -1 or at least 16"},
      {"-d=-2", "invalid value \"-2\" for flag -d: out of range; allowed: -1 or at least 16"},
      {"-f=1", "5 1 2048 1"},
      {"-f=1.5", "invalid value \"1.5\" for flag -f: out of range; allowed: 0..1"},
      {"-f=NaN", "invalid value \"NaN\" for flag -f: out of range; allowed: 0..1"},
  };
  for (const auto& [arg, want] : cases) {
    Bounded b;
    Error err = b.t.c.Parse({arg}, {});
    EXPECT_EQ(err ? err.Message() : b.Values(), want) << arg;
  }

  // A file is as strict as the command line; the environment and SetMultiple (the API) drop the value and
  // say so, and the option keeps what it had.
  TempDir dir;
  WriteFile(dir.Path("c.json"), R"({"n": 0})");
  Bounded file;
  file.t.c.ConfigFile = dir.Path("c.json");
  EXPECT_EQ(file.t.c.Parse({}, {}).Message(),
            dir.Path("c.json") + ": invalid value \"0\" for flag -n: out of range; allowed: 1..10");
  Bounded env;
  ASSERT_TRUE(env.t.c.Parse({}, {"QM_N=0", "QM_D=8", "QM_F=0.25"}).Ok());
  EXPECT_EQ(env.Values(), "5 1 2048 0.25");
  EXPECT_EQ(env.t.c.Warnings(),
            (std::vector<std::string>{
                "environment variable QM_D ignored: invalid value \"8\" for flag -d: out of range; allowed: -1 or at "
                "least 16",
                "environment variable QM_N ignored: invalid value \"0\" for flag -n: out of range; allowed: 1..10"}));
  const std::vector<Dropped> dropped = env.t.c.SetMultiple({{"u", "9"}, {"zz", "1"}, {"n", "2"}});
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].name, "u");
  EXPECT_EQ(dropped[0].reason, "invalid value \"9\" for flag -u: out of range; allowed: 0..5");
  EXPECT_EQ(env.Values(), "2 1 2048 0.25");
}

TEST(Config, UnparsableEnvironmentValueAndUnreadableFileAreReported) {
  TempDir dir;
  TestConfig t;
  bool dryRun = false;
  long n = 3;
  t.c.Add(&dryRun, "dry-run", "");
  t.c.Add(&n, "n", "");
  t.c.ConfigFile = dir.Path("");  // a directory opens, but does not read
  ASSERT_TRUE(t.c.Parse({}, {"QM_DRY_RUN=yes", "QM_N=4"}).Ok());
  EXPECT_FALSE(dryRun);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(t.c.Warnings(),
            (std::vector<std::string>{
                "environment variable QM_DRY_RUN ignored: invalid value \"yes\" for flag -dry-run: parse error",
                "configuration file ignored: read " + dir.Path("") + ": Is a directory"}));
}

TEST(Config, SecretsAreMaskedWhereverTheyAreShown) {
  EXPECT_EQ(MaskSecret(""), "");
  EXPECT_EQ(MaskSecret("short"), "****");
  EXPECT_EQ(MaskSecret("0123456789abcdef"), "0123****");

  TestConfig t;
  std::string token;
  long n = 0;
  t.c.Add(&token, "api-token", "The token");
  t.c.Add(&n, "n", "");
  t.c.Secret({"api-token"});
  const std::string secret = "tok-0123456789-SECRET";
  ASSERT_TRUE(t.c.Parse({"-api-token", secret}, {}).Ok());
  EXPECT_EQ(token, secret);  // the program itself has the real value
  EXPECT_EQ(t.c.CurrentConfig().at("api-token"), "tok-****");
  EXPECT_EQ(t.c.Shown("api-token"), "tok-****");
  const std::string usage = t.c.UsageText(true);
  EXPECT_EQ(usage.find("SECRET"), std::string::npos) << usage;
  EXPECT_NE(usage.find("\"tok-****\""), std::string::npos);
}

TEST(Config, UrlPasswordsAreMaskedWhereverTheyAreShown) {
  const struct {
    std::string url, shown;
  } cases[] = {
      {"http://user:pa55@proxy:3128", "http://user:****@proxy:3128"},
      {"https://u:p%40ss@api.example.com/api?x=a@b", "https://u:****@api.example.com/api?x=a@b"},
      {"socks5://u:p@ss@[::1]:1080", "socks5://u:****@[::1]:1080"},  // the last "@" ends the user information
      {"https://user@api.example.com/api", "https://user@api.example.com/api"},  // no password
      {"https://api.example.com/a:b@c", "https://api.example.com/a:b@c"},        // "@" in the path only
      {"auto", "auto"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskUrlPassword(c.url), c.shown) << c.url;

  TestConfig t;
  std::string proxy, api = "https://api.example.com/api";
  t.c.Add(&proxy, "proxy-uri", "A proxy");
  t.c.Add(&api, "api-uri", "The API");
  t.c.SecretUrl({"proxy-uri", "api-uri"});
  ASSERT_TRUE(
      t.c.Parse({"-proxy-uri=http://me:Pr0xyPass@127.0.0.1:3128"}, {"QM_API_URI=https://a:ApiPass@h/api"}).Ok());
  EXPECT_EQ(proxy, "http://me:Pr0xyPass@127.0.0.1:3128");  // the program itself has the real value
  EXPECT_EQ(api, "https://a:ApiPass@h/api");
  EXPECT_EQ(t.c.CurrentConfig().at("proxy-uri"), "http://me:****@127.0.0.1:3128");
  EXPECT_EQ(t.c.Shown("api-uri"), "https://a:****@h/api");
  const std::string usage = t.c.UsageText(true);
  for (const char* secret : {"Pr0xyPass", "ApiPass"}) EXPECT_EQ(usage.find(secret), std::string::npos) << usage;
}

TEST(Config, AddMultipleDeclaresAndHides) {
  enum class Level : int { kLow = 1, kHigh = 2 };
  TestConfig t;
  std::string name = "n0";
  unsigned long count = 2;
  Level level = Level::kLow;
  StringSlice list{"a", "b"};
  t.c.AddMultiple({{"name", {"A name", &name, false}},
                   {"count", {"A count", &count, true}},
                   {"list", {"A list", static_cast<Value*>(&list), false}}});
  t.c.Add(&level, "level", "An enumeration, read as its integer");
  ASSERT_TRUE(t.c.Parse({"-count=0x10", "-list=c", "-level=2"}, {}).Ok());
  EXPECT_EQ(count, 16u);
  EXPECT_EQ(list.Items(), std::vector<std::string>{"c"});
  EXPECT_EQ(level, Level::kHigh);
  const std::string usage = t.c.UsageText(false);
  EXPECT_EQ(usage.find("-count="), std::string::npos);
  EXPECT_NE(usage.find("  -list=\"a,b\"" + std::string(17, ' ') + " A list\n"), std::string::npos) << usage;
  EXPECT_NE(t.c.UsageText(true).find("-count=\"2\""), std::string::npos);
}

TEST(Config, JsonValueTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("text")", "text"},
      {"true", "true"},
      {"8032", "8032"},
      {"1000000", "1000000"},
      {"-12", "-12"},
      {"1e6", "1000000"},
      {"0.1", "0.1"},
      {"2.5e6", "2500000"},
      {"1e300", "1e+300"},
      {"0.00001", "1e-05"},
      {"null", "<nil>"},
      {R"(["a", 1])", "[a 1]"},
      {R"({"k": "v", "a": 1})", "map[a:1 k:v]"},
  };
  for (const auto& [json, text] : cases) EXPECT_EQ(JsonValueText(json), text) << json;
}

// A small declared set printed byte for byte: defaults quoted, the 30-column boundary on both sides,
// hidden options, escapes, a masked secret and the current-value section.
TEST(Config, UsageTextMatchesGolden) {
  TestConfig t("demo");
  t.c.Synopsis = "a demo of the option set";
  long count = 3;
  bool hiddenOne = false;
  std::string exact = "", over = "", quoted = "a\"b\\", token;
  Duration wait = std::chrono::milliseconds(1500);
  t.c.Add(&count, "count", "How many");
  t.c.Add(&hiddenOne, "hidden-one", "Not shown by default");
  t.c.Add(&exact, "abcdefghijklmnopqrstuvwx", "Left part exactly thirty");
  t.c.Add(&over, "abcdefghijklmnopqrstuvwxy", "Left part thirty-one");
  t.c.Add(&quoted, "quote", "Escaped default");
  t.c.Add(&token, "secret-token", "A credential");
  t.c.Add(&wait, "wait", "A duration");
  t.c.Hide({"hidden-one"});
  t.c.Secret({"secret-token"});
  ASSERT_TRUE(t.c.Parse({"-secret-token=s3cr3t-value-long", "-count", "5"}, {}).Ok());
  EXPECT_EQ(t.c.UsageText(false), ReadFile(QM_TEST_DATA "/config/small_usage.golden"));
  EXPECT_EQ(t.c.UsageText(true), ReadFile(QM_TEST_DATA "/config/small_usage_hidden.golden"));
}

}  // namespace
}  // namespace qm::config
