// The agent's options: its identity, every tunable with its type, default and usage text, and the checks
// that run right after parsing. The MySQL options (decoder and digest settings) and the agent options
// (capture, delivery, logging, sampling) are declared in two groups, each of which hides its own expert
// options from the ordinary usage text.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace qm::api {
class Client;
}

namespace qm::app {

inline constexpr std::string_view kName = "qm-mysql-query";
inline constexpr std::string_view kVersion = "1.6.687";
inline constexpr std::string_view kDefaultConfigFiles = "/etc/quillmere/qm-mysql-query.conf,/etc/quillmere/global.conf";
inline constexpr std::string_view kEnvPrefix = "QM";
inline constexpr std::string_view kSynopsis = "a passive MySQL query-capture agent";
// The sibling agent and this agent's metric-name prefix.
inline constexpr std::string_view kMetricsAgentName = "qm-mysql-metrics";
inline constexpr std::string_view kMetricPrefix = "qm_mysql_query";

// The shortest "max-digest-length" (other than -1, no limit): longer than every statement's verb.
inline constexpr int64_t kMinDigestLength = 16;
// The most families the sampling's last-seen sketch can keep ("max-sample-slots").
inline constexpr int64_t kMaxSampleSlots = 45805;
// How long start-up waits for the configuration from the API before capture starts with the local one.
inline constexpr std::chrono::seconds kConfigFetchWait{3};

// Machine-word integer options (unsigned and signed) and the 64-bit ones.
using Uint = unsigned long;
using Int = long;
static_assert(sizeof(Uint) == sizeof(uint64_t), "machine words are 64 bits on the supported platforms");

// Options of the MySQL decoder and the digest.
struct MysqlOptions {
  bool compressionSupport = true;
  Uint maxPrepStmts = 500;
  double stmtRebuildProb = 0.1;
  Uint maxExecutePayload = 4096;
  std::string digestBlacklistPattern;
  config::Duration rtimeWarn = std::chrono::hours(1);
  config::StringChoose ansiQuotes =
      config::StringChoose::NewStringChoose("auto-false", {"false", "auto-false", "auto-true", "true"});
  config::StringChoose stripSelectColumns =
      config::StringChoose::NewStringChooseMap({{"false", 0}, {"always", 8}, {"on-truncate", 16}}, "false");
  config::StringChoose stripUpdateColumns =
      config::StringChoose::NewStringChooseMap({{"false", 0}, {"always", 32}, {"on-truncate", 64}}, "false");
};

// Options of the agent: capture, delivery, logging, sampling.
struct AgentOptions {
  bool buildVersion = false;
  bool license = false;
  Uint tagWithConnIdLevel = 0;
  bool disableTagging = false;
  bool disableDbMetrics = false;
  bool disableUserMetrics = false;
  bool disableCallerMetrics = false;
  double robustRate = 1.0;
  config::Duration robustTimeout = std::chrono::seconds(5);
  uint64_t hostId = 0;
  std::string aggrUri = "127.0.0.1:8032";
  std::string proxyUri;
  std::string apiUri = "https://api.quillmere.com/api";
  bool overrideOsCerts = false;
  bool aggrBinProto = false;
  Int sampleBatchSize = 50;
  std::string apiToken;  // a credential: shown masked, sent only in the API's Authorization header
  Int queryObfuscation = 0;
  std::string dumpFile;
  std::string captureDevice;
  std::string captureMode = "sync";
  Int captureBuflen = 8388608;
  // Loopback frames (MTU 65536) and offloaded segments exceed 65535 bytes; a shorter snapshot cuts them.
  Int captureSnaplen = 262144;
  Int captureTimeout = 0;
  config::StringChoose supportIpv6 = config::StringChoose::NewStringChoose("auto", {"false", "true"});
  Int maxConn = 8000;
  std::string binding;
  Uint captureSubsampling = 0;
  bool subsampleScaling = true;
  std::string logDir = "/var/log/quillmere/";
  std::string logType = "file";
  std::string logFormat = "text";
  Int logLevel = 4;
  int64_t logMaxSize = 50;
  Int logMaxBackups = 5;
  std::string profiling;
  bool fetchConfig = true;
  bool helpSecret = false;
  std::string queryLog;
  Int queryLogBufferSize = 4096;
  std::string tagDelimiters = "= ";
  std::string lockDir = "/var/lock/quillmere";
  std::string pidDir = "/var/run";
  Int streamLengthLimit = 400;
  bool disableSampling = false;
  Int maxDigestLength = 2048;
  Int maxSampleLength = 4096;
  Int maxImportantSampleLength = 16384;
  Int maxSampleMsgLength = 8192;
  std::string mysqlMetricsUri;
  std::string runDir = "/var/run/quillmere";
  double sampleInterval = 360;
  double sampleMinFamilyTime = 1;
  Int maxSampleSlots = 7500;
  Int maxQuerySlots = 5000;
  config::StringSlice digestPfxCollapse{"temp_", "tmp_", "i_tmp_"};
  std::string queryWhitelistPattern;
  std::string queryBlacklistPattern;
  std::string queryAuditPattern;
  config::StringSlice tagBlacklist;
  Int numProcs = 1;
  Int digestQueueSize = 500;
  bool blockFanout = false;
  bool dryRun = false;
  std::string debugQueries;
  // The metrics endpoint for scraping monitors.
  std::string webListenAddress;
  Int webMaxDigests = 500;

  // Derived by ConfigInit from the options above, for the driver.
  std::string rawBinding;                  // "binding" as given; the option then holds the resolved addresses
  bool ipv6Enabled = false;                // effective IPv6 support
  uint8_t captureModeValue = 0;            // 0 sync, 1 async, 2 auto
  std::map<uint64_t, bool> debugQueryIds;  // parsed from "debug-queries"
  std::shared_ptr<api::Client> apiClient;  // the process-wide API client
  // Standalone: the metrics endpoint and no API token. No API is used; the aggregator only when "aggr-uri"
  // was given.
  bool standalone = false;
  bool useAggregator = true;
};

// Sets the program's identity on a fresh Config: name, version, synopsis, default files, prefix.
void SetIdentity(config::Config& c);
void DeclareMysqlOptions(config::Config& c, MysqlOptions& m);
void DeclareAgentOptions(config::Config& c, AgentOptions& a);

// The build description (build time, tool chain and target, source revision) and the usage terms.
std::string_view BuildDescription();
std::string_view LicenseText();

// Parses every source and runs the start-up steps that follow: the informational options (help-secret,
// license, build-version) print and exit 0; missing required options, a broken configuration source or an
// unusable log destination end the process with a FATAL line and status 1.
void ConfigInit(config::Config& c, AgentOptions& a, std::string_view godeps, const std::vector<std::string>& args);

// Overwrites, in the process's own argument memory, the values of secret options given on the command line
// (-api-token=T, --api-token T, ...) with '*', and the password in the user information of URL options
// (-proxy-uri=http://user:PASSWORD@host), so that process listings do not show them. args are the
// arguments after the program name; only the option part (up to the first non-option or "--") is touched.
// Copy the arguments first: Config::Parse() without arguments reads them back from the process.
void ScrubSecretArguments(int argc, char** args, std::initializer_list<std::string_view> secretNames,
                          std::initializer_list<std::string_view> secretUrlNames = {});

// Splits "debug-queries" at single blanks into ids; pieces that are not unsigned decimal numbers are skipped
// with a warning (an empty piece silently).
std::map<uint64_t, bool> ParseDebugQueries(const std::string& text);

// Limits of the metrics endpoint's options.
inline constexpr Int kMaxWebDigests = 100000;

// The log destination chosen by -log-type ("file", "syslog", "stderr"); the log file's path.
std::string LogFilePath(const AgentOptions& a);

}  // namespace qm::app
