#include "app/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "analytics/filters.h"
#include "analytics/metrics.h"
#include "analytics/sampling.h"
#include "app/api_config.h"
#include "app/process.h"
#include "capture/bindings.h"
#include "delivery/aggregator.h"
#include "delivery/api_client.h"
#include "delivery/netsetup.h"
#include "digest/digest.h"
#include "log/log.h"
#include "platform/files.h"
#include "platform/process.h"
#include "runtime/format.h"
#include "tcp/sniffer.h"
#include "web/endpoint.h"

namespace qm::app {

namespace {

using config::FloatBounds;
using config::IntBounds;
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kUint32Max = std::numeric_limits<uint32_t>::max();
constexpr int64_t kNoMax = std::numeric_limits<int64_t>::max();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

struct Range {
  std::string_view name;
  std::variant<IntBounds, FloatBounds> bounds;
};

// The values the numeric options accept. A value outside is refused wherever it comes from: fatal on the
// command line and in a configuration file (the line names the option and these values), dropped with a
// warning from the environment and from the API. The upper bounds keep what is allocated at start-up (one
// slot per connection, digest or queued record) within reason, and sizes handed to the capture library
// within its 32 bits.
constexpr Range kMysqlRanges[] = {
    {"max-prep-stmts", IntBounds{1, 1000000, {}}},
    {"stmt-rebuild-prob", FloatBounds{0, 1}},
    {"max-execute-payload", IntBounds{0, kUint32Max, {}}},
};
constexpr Range kAgentRanges[] = {
    {"robust-rate", FloatBounds{0, kInfinity}},  // 0: one per second
    {"sample-batch-size", IntBounds{1, 10000, {}}},
    {"query-obfuscation", IntBounds{0, 2, {}}},
    {"capture-buflen", IntBounds{0, kInt32Max, {}}},   // 0: the capture library's default
    {"capture-snaplen", IntBounds{0, kInt32Max, {}}},  // 0: the capture library's largest
    {"capture-timeout", IntBounds{0, kInt32Max, {}}},
    {"max-conn", IntBounds{1, 1000000, {}}},
    {"capture-subsampling", IntBounds{0, 8, {}}},  // the capture filter samples at most one connection in 2**8
    {"log-max-size", IntBounds{0, kNoMax / 1000000, {}}},
    {"log-max-backups", IntBounds{0, kInt32Max, {}}},
    {"query-log-buffer-size", IntBounds{0, 64 << 20, {}}},  // 0: 4096
    {"stream-length-limit", IntBounds{0, 1000000, {}}},     // 0: no limit
    // -1: no limit; a shorter text than the longest verbs would leave statements without their verb.
    {"max-digest-length", IntBounds{kMinDigestLength, kNoMax, -1}},
    {"max-sample-length", IntBounds{0, kNoMax, {}}},  // 0: no limit
    {"max-important-sample-length", IntBounds{0, kNoMax, {}}},
    {"max-sample-msg-length", IntBounds{0, kNoMax, {}}},
    {"sample-interval", FloatBounds{0, kInfinity}},
    {"sample-min-family-time", FloatBounds{0, kInfinity}},
    {"max-sample-slots", IntBounds{1, kMaxSampleSlots, {}}},  // the last-seen sketch's limit
    {"max-query-slots", IntBounds{1, 1000000, {}}},
    {"num-procs", IntBounds{1, 1024, {}}},
    {"digest-queue-size", IntBounds{1, 1000000, {}}},
    {"web-max-digests", IntBounds{1, kMaxWebDigests, {}}},
};

template <size_t N>
void DeclareRanges(config::Config& c, const Range (&ranges)[N]) {
  for (const Range& r : ranges) std::visit([&](const auto& b) { c.Limit(r.name, b); }, r.bounds);
}

}  // namespace

void SetIdentity(config::Config& c) {
  c.Name = std::string(kName);
  c.Version = std::string(kVersion);
  c.Synopsis = std::string(kSynopsis);
  c.ConfigFile = std::string(kDefaultConfigFiles);
  c.EnvPrefix = std::string(kEnvPrefix);
}

void DeclareMysqlOptions(config::Config& c, MysqlOptions& m) {
  c.Hide({"strip-select-columns", "strip-update-columns"});
  c.Add(&m.compressionSupport, "compression-support", "Support mysql compressed protocol. Enabled by default.");
  c.Add(&m.maxPrepStmts, "max-prep-stmts", "Maximum number of prepared statements to keep track of per connection");
  c.Add(&m.stmtRebuildProb, "stmt-rebuild-prob", "Probability of rebuilding text from statement execution parameters");
  c.Add(&m.maxExecutePayload, "max-execute-payload", "Maximum size of an executed prepared statement to sample");
  c.Add(&m.digestBlacklistPattern, "digest-blacklist-pattern",
        "Regular expression describing the queries that should not be reported. Queries whose digest match the "
        "regular expression will not show up in the web interface, and will have no metrics reported.");
  c.Add(&m.rtimeWarn, "rtime-warn", "If response time is higher than rtime-warn, log extra debug");
  c.Add(&m.ansiQuotes, "ansi-quotes", "Use sql_mode = ANSI_QUOTES");
  c.Add(&m.stripSelectColumns, "strip-select-columns", "When digesting, strip columns from SELECT [SELECT..FROM]");
  c.Add(&m.stripUpdateColumns, "strip-update-columns", "When digesting, strip columns from UPDATE [SET..WHERE]");
  DeclareRanges(c, kMysqlRanges);
}

void DeclareAgentOptions(config::Config& c, AgentOptions& a) {
  // "samples-per-interval" and "sample-distribution-factor" name no option; hiding them has no effect.
  c.Hide({"build-version",
          "robust-rate",
          "robust-timeout",
          "dump-file",
          "license",
          "help-secret",
          "fetch-config",
          "profiling",
          "query-log",
          "query-log-buffer-size",
          "pid-dir",
          "mysql-metrics-uri",
          "disable-tagging",
          "disable-db-metrics",
          "disable-user-metrics",
          "disable-caller-metrics",
          "sample-batch-size",
          "disable-sampling",
          "max-sample-length",
          "samples-per-interval",
          "sample-distribution-factor",
          "capture-mode",
          "capture-subsampling",
          "subsample-scaling",
          "tag-with-conn-id-level",
          "block-fanout",
          "override-os-certs"});
  c.Add(&a.buildVersion, "build-version", "Print the packages and versions in this build");
  c.Add(&a.license, "license", "Print the usage terms of this program");
  c.Add(&a.tagWithConnIdLevel, "tag-with-conn-id-level", "Tag each query with its connection id");
  c.Add(&a.disableTagging, "disable-tagging", "Disable query comment tagging feature");
  c.Add(&a.disableDbMetrics, "disable-db-metrics", "Disable per-DB metrics for queries");
  c.Add(&a.disableUserMetrics, "disable-user-metrics", "Disable per-user metrics for queries");
  c.Add(&a.disableCallerMetrics, "disable-caller-metrics", "Disable per-host metrics for queries");
  c.Add(&a.robustRate, "robust-rate", "Maximum permitted panics per second");
  c.Add(&a.robustTimeout, "robust-timeout", "Maximum permitted time for exceeding --robust-rate");
  c.Add(&a.hostId, "host-id", "Perform work related to this host ID");
  c.Add(&a.aggrUri, "aggr-uri", "The URI of the Quillmere qm-aggregator agent");
  c.Add(&a.proxyUri, "proxy-uri", "The URI for a http, https or socks5 proxy");
  c.Add(&a.apiUri, "api-uri", "The URI of the Quillmere API");
  c.SecretUrl({"proxy-uri", "api-uri"});
  c.Add(&a.overrideOsCerts, "override-os-certs", "Use embedded CA certificates instead of the ones supplied by the OS");
  c.Add(&a.aggrBinProto, "aggr-bin-proto", "Use the binary protocol when sending to qm-aggregator");
  c.Add(&a.sampleBatchSize, "sample-batch-size",
        "The number of specimens to send in a single datagram to the aggregator, if using binary encoding.");
  c.Add(&a.apiToken, "api-token", "The token to use for API communications");
  c.Secret({"api-token"});
  c.Add(&a.queryObfuscation, "query-obfuscation",
        fmt::format("Obfuscate SQL: {}=raw, {}=digest, {}=checksum", 0, 1, 2));
  c.Add(&a.dumpFile, "dump-file", "Read from this tcpdump file");
  c.Add(&a.captureDevice, "capture-device", "device to listen on; 'any' will listen on all in Linux");
  c.Add(&a.captureMode, "capture-mode", "Mode to use in TCP sniffer: AUTO, ASYNC or SYNC");
  c.Add(&a.captureBuflen, "capture-buflen", "Buffer size, in bytes, for the packet sniffer");
  c.Add(&a.captureSnaplen, "capture-snaplen", "Maximum snapshot length to capture");
  c.Add(&a.captureTimeout, "capture-timeout", "Maximum time to wait before emptying capture buffer");
  c.Add(&a.supportIpv6, "support-ipv6", "Enable support for capturing IPv6 packets");
  c.Add(&a.maxConn, "max-conn", "Track at most this many connections");
  c.Add(&a.binding, "binding", "This is a list of comma separated bind strings as seen in /proc/net/tcp");
  c.Add(&a.captureSubsampling, "capture-subsampling",
        "Capture one connection in 2**n. Default 2**0 = 1, so all connections");
  c.Add(&a.subsampleScaling, "subsample-scaling", "Adjust stats to subsampling frequency");
  c.Add(&a.logDir, "log-dir", "Directory where this program will write its log (for --log-type=file)");
  c.Add(&a.logType, "log-type", "Output type for logging (file|syslog|stderr)");
  c.Add(&a.logFormat, "log-format", "Format of each log line (text|json: one JSON object per line)");
  c.Add(&a.logLevel, "log-level",
        fmt::format("Logging level ({}, {}, ... {})", log::LevelName(log::kDisabled), log::LevelName(log::kFatal),
                    log::LevelName(log::kDebug)));
  c.Add(&a.logMaxSize, "log-max-size", "Max. size (in MB) for the log; zero to disable rotation");
  c.Add(&a.logMaxBackups, "log-max-backups", "Max. number of logs to keep (0=infinite)");
  c.Add(&a.profiling, "profiling",
        "Upload run-time profiles taken with the gperftools profiler; profiling: <type>/<interval>, e.g. cpu/30s");
  c.Add(&a.fetchConfig, "fetch-config", "Fetch configuration from, and report it to, the API");
  c.Add(&a.helpSecret, "help-secret", "Print all configuration options");
  c.Add(&a.queryLog, "query-log",
        "CSV file to log queries as they are first seen. Logging is disabled if this parameter is empty.");
  c.Add(&a.queryLogBufferSize, "query-log-buffer-size", "Buffer size, in bytes, for the query log.");
  c.Add(&a.tagDelimiters, "tag-delimiters",
        "A 2-character string representing the delimiters between name-value pairs and tags, respectively");
  c.Add(&a.lockDir, "lock-dir", "Directory where this program will write its lock file");
  c.Add(&a.pidDir, "pid-dir", "Directory where this program will write its PID file");
  c.Add(&a.streamLengthLimit, "stream-length-limit",
        "Max. number of packets to track per stream per connection. (To cap memory/gc)");
  c.Add(&a.disableSampling, "disable-sampling", "Do not take full-text samples of queries");
  c.Add(&a.maxDigestLength, "max-digest-length", "Max length of query text to be digested (-1=infinite)");
  c.Add(&a.maxSampleLength, "max-sample-length", "Max length for queries to be captured (0=infinite)");
  c.Add(&a.maxImportantSampleLength, "max-important-sample-length",
        "Max length for important queryies to be captured (0=infinite)");
  c.Add(&a.maxSampleMsgLength, "max-sample-msg-length", "Max length for the encoded sampling message");
  c.Add(&a.mysqlMetricsUri, "mysql-metrics-uri", "The URI of the Quillmere qm-mysql-metrics agent (DEPRECATED)");
  c.Add(&a.runDir, "run-dir", "Base run directory for Quillmere's agents");
  c.Add(&a.sampleInterval, "sample-interval", "Number of seconds between mandatory sampling (per family)");
  c.Add(&a.sampleMinFamilyTime, "sample-min-family-time",
        "Minimum total family time in seconds to consider for sampling");
  c.Add(&a.maxSampleSlots, "max-sample-slots", "Max number of families to simultaneously keep sample data for");
  c.Add(&a.maxQuerySlots, "max-query-slots", "Max number of query digests to remember");
  c.Add(&a.digestPfxCollapse, "digest-pfx-collapse",
        "List of comma separated prefixes that trigger aggresive digesting of the rest of the identifier");
  c.Add(&a.queryWhitelistPattern, "query-whitelist-pattern",
        "Regular expression describing the queries that should be sampled. If not specified defaults to all "
        "queries. Operates independently of query-blacklist-pattern.");
  c.Add(&a.queryBlacklistPattern, "query-blacklist-pattern",
        "Regular expression describing the queries that should not be sampled. If not specified defaults to no "
        "queries. Operates independently of query-whitelist-pattern.");
  c.Add(&a.queryAuditPattern, "query-audit-pattern",
        "Regular expression describing the queries that should be audited. Queries that match this pattern will be "
        "sampled at the first occurrence.");
  c.Add(&a.tagBlacklist, "tag-blacklist", "List of comma separated tags to be ignored");
  c.Add(&a.numProcs, "num-procs",
        "Number of worker threads that decode connections in the async and auto capture modes, per capture device");
  c.Add(&a.digestQueueSize, "digest-queue-size",
        "The number of query digests to queue for sending to the api at a time. If more queries than this are "
        "seen in a second they will be discarded, and we will try to send the digest the next time we see the "
        "query.");
  c.Add(&a.blockFanout, "block-fanout",
        "If set, don't let the fanout task drop query events when the downstream channel is full.");
  c.Add(&a.dryRun, "dry-run", "If enabled, writes to the API are muted");
  c.Add(&a.debugQueries, "debug-queries", "csv list of query ids to debug");
  c.Add(&a.webListenAddress, "web-listen-address",
        "Serve statement metrics for Prometheus at this host:port (e.g. 127.0.0.1:9247); empty: no endpoint. "
        "Without api-token the agent then runs standalone, without the API");
  c.Add(&a.webMaxDigests, "web-max-digests",
        "Most statement families exported to Prometheus by their digest (the heaviest by total response time); "
        "the rest are summed under digest=\"other\" (1..100000)");
  DeclareRanges(c, kAgentRanges);
}

std::string_view LicenseText() {
  return "qm-mysql-query, the Quillmere MySQL query agent.\n"
         "Copyright Quillmere. All rights reserved.\n"
         "This program may be used only under the terms of the agreement with Quillmere under which it was\n"
         "supplied. It is provided without warranty of any kind.\n";
}

std::string LogFilePath(const AgentOptions& a) {
  std::string dir = a.logDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  std::string file = fmt::format("{}_{}.log", kName, a.hostId);
  if (dir.empty()) return file;
  return dir == "/" ? "/" + file : dir + "/" + file;
}

void ScrubSecretArguments(int argc, char** args, std::initializer_list<std::string_view> secretNames,
                          std::initializer_list<std::string_view> secretUrlNames) {
  auto among = [](std::initializer_list<std::string_view> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  auto blank = [](char* p, size_t n) {
    for (size_t i = 0; i < n && p[i]; i++) p[i] = '*';
  };
  // A whole secret, or only the password inside a URL's user information.
  auto scrub = [&](std::string_view name, char* value) {
    const size_t len = std::strlen(value);
    if (among(secretNames, name)) {
      blank(value, len);
    } else if (auto pw = config::UrlPasswordSpan(std::string_view(value, len))) {
      blank(value + pw->pos, pw->len);
    }
  };
  for (int i = 0; i < argc; i++) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-' || a == "--") return;
    const size_t start = a[1] == '-' ? 2 : 1;
    const size_t eq = a.find('=', start);
    const std::string_view name = a.substr(start, eq == std::string_view::npos ? a.npos : eq - start);
    if (!among(secretNames, name) && !among(secretUrlNames, name)) continue;
    if (eq != std::string_view::npos) {
      scrub(name, args[i] + eq + 1);
    } else if (i + 1 < argc) {
      scrub(name, args[++i]);
    }
  }
}

std::map<uint64_t, bool> ParseDebugQueries(const std::string& text) {
  std::map<uint64_t, bool> ids;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(start, end - start);
    start = end + 1;
    std::string_view trimmed = piece;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
    if (trimmed.empty()) continue;
    uint64_t id = 0;
    auto [ptr, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), id);
    if (ec == std::errc() && ptr == trimmed.data() + trimmed.size()) {
      ids[id] = true;
      continue;
    }
    const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    log::Warnf("debugQueries({}) parsing error for [{}]: parsing {}: {}", text, piece, Quote(std::string(trimmed)),
               why);
  }
  return ids;
}

namespace {

void Print(const config::Config& c, std::string_view text) {
  c.out(text);
  if (!text.empty() && text.back() != '\n') c.out("\n");
}

// The configuration fetched from the API: the request runs on a task of its own, so that an API that does
// not answer (a stalled TLS handshake waits for the transport's full time limit) cannot hold back the
// capture. Shared between that task and start-up.
struct ConfigFetch {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  api::ReplyWith<std::map<std::string, std::string>> reply;
};

std::shared_ptr<ConfigFetch> StartConfigFetch(std::shared_ptr<api::Client> client, uint64_t host, std::string agent) {
  auto fetch = std::make_shared<ConfigFetch>();
  std::thread([fetch, client = std::move(client), host, agent = std::move(agent)] {
    auto reply = client->Agents.GetConfig(host, agent);
    std::lock_guard<std::mutex> g(fetch->mu);
    fetch->reply = std::move(reply);
    fetch->done = true;
    fetch->cv.notify_all();
  }).detach();
  return fetch;
}

// Values of the API that arrive after capture started: the options the API may set (and no other source
// did) apply at the next start, when the tasks read them again; anything else is refused by name, as at
// start-up. Reads the options only (the tasks read them too).
void ApplyLateApiConfig(const config::Config& c, const std::map<std::string, std::string>& values) {
  std::vector<std::string> atNextStart;
  for (const auto& [name, value] : values) {
    const config::Flag* f = c.Flags().Lookup(name);
    if (FindApiSettable(name) == nullptr) {
      log::Warnf("configuration from the API: option {} may not be set by the API; ignored", Quote(name));
      continue;
    }
    if (!f || f->set || f->value->String() == value) continue;
    if (const std::string why = RefuseApiValue(name, value); !why.empty()) {
      log::Warnf("configuration from the API: option {}: {}; ignored", Quote(name), why);
      continue;
    }
    atNextStart.push_back(fmt::format("{}={}", name, Quote(f->secret ? config::MaskSecret(value) : value)));
  }
  if (atNextStart.empty()) {
    log::Printf("the configuration from the API arrived after capture started; nothing in it to apply");
    return;
  }
  log::Warnf("the configuration from the API arrived after capture started; applies at the next start: [{}]",
             fmt::join(atNextStart, " "));
}

// Waits for a fetch that did not answer in time, and asks again (at growing intervals) until the API gives
// its configuration, which is then applied as far as a running agent can.
void FinishConfigFetchLater(const config::Config& c, std::shared_ptr<api::Client> client, uint64_t host,
                            std::shared_ptr<ConfigFetch> fetch) {
  std::thread([&c, client = std::move(client), host, fetch = std::move(fetch)] {
    {
      std::unique_lock<std::mutex> lk(fetch->mu);
      fetch->cv.wait(lk, [&] { return fetch->done; });
    }
    auto reply = std::move(fetch->reply);
    auto pause = std::chrono::seconds(15);
    bool warned = false;
    while (!reply.Ok()) {
      if (!warned) log::Warnln("failed to get config from the API:", reply.Err.Message());
      warned = true;
      std::this_thread::sleep_for(pause);
      pause = std::min<std::chrono::seconds>(pause * 2, std::chrono::minutes(10));
      reply = client->Agents.GetConfig(host, c.Name);
    }
    ApplyLateApiConfig(c, reply.Value);
  }).detach();
}

// The API address check, the outbound network set-up (proxy, certificates), the API client and the
// configuration fetched from the API (only the options the API may set, and only where no other source set
// them) go here, between the required-option checks and the log set-up. Warnings go to `warnings`, for the
// log once it is set up. Returns the fetch that did not answer in time, if any.
std::shared_ptr<ConfigFetch> SetUpApiClientAndFetchConfig(config::Config& c, AgentOptions& a,
                                                          std::vector<std::string>& warnings) {
  const ApiAddressVerdict address = CheckApiAddress(a.apiUri);
  if (address.fatal) log::Fatal(address.fatal.Message());
  if (!address.warning.empty()) warnings.push_back(address.warning);
  net::NetOptions net;
  net.Proxy = a.proxyUri;
  net.OverrideOsCerts = a.overrideOsCerts;
  if (Error err = net::NetSetup(net)) log::Fatal("bad proxy: ", err.Message());
  // The client takes the process-wide transport when it is made: after the set-up, so that the proxy applies.
  a.apiClient = api::NewClient(a.apiToken, a.apiUri);
  // A dry run sends nothing anywhere, the configuration request included.
  if (!a.fetchConfig || a.dryRun) return nullptr;
  auto fetch = StartConfigFetch(a.apiClient, a.hostId, c.Name);
  {
    std::unique_lock<std::mutex> lk(fetch->mu);
    if (!fetch->cv.wait_for(lk, kConfigFetchWait, [&] { return fetch->done; })) {
      lk.unlock();
      warnings.push_back(fmt::format(
          "no configuration from the API within {}s: capture starts with the local configuration; the API's values "
          "apply when it answers, as far as they can while the agent runs, or at the next start",
          kConfigFetchWait.count()));
      return fetch;
    }
  }
  const auto& fetched = fetch->reply;
  if (!fetched.Ok()) {
    // The API being unreachable is an ordinary condition: the local sources decide.
    warnings.push_back("failed to get config from the API: " + fetched.Err.Message());
    return nullptr;
  }
  // Only the tuning options the API may set, within their ranges; anything else is refused by name.
  (void)ApplyApiConfig(c, fetched.Value, &warnings);
  return nullptr;
}

// Arguments that are not options: a stray word after a boolean option (-dry-run false, which reads as
// -dry-run and ends the options there) or anything else; every option after it would go unread.
void RefuseLeftoverArguments(config::Config& c, const std::vector<std::string>& args) {
  const std::vector<std::string>& rest = c.Flags().Args();
  if (rest.empty()) return;
  std::vector<std::string> quoted;
  quoted.reserve(rest.size());
  for (const std::string& r : rest) quoted.push_back(Quote(r));
  std::string hint;
  const size_t at = args.size() - rest.size();
  if (at > 0 && args[at - 1] != "--" && config::ParseBool(rest[0]).Ok()) {
    std::string_view prev = args[at - 1];
    prev.remove_prefix(prev.starts_with("--") ? 2 : 1);
    if (const config::Flag* f = c.Flags().Lookup(prev); f && f->value->IsBool()) {
      hint = fmt::format(" (a boolean option takes its value after '=': -{}={})", prev, rest[0]);
    }
  }
  log::Fatalf("unexpected arguments after the options: {}{}", fmt::join(quoted, " "), hint);
}

// The remaining start-up steps go here once their components exist: bindings resolved and their network
// namespace checked, IPv6 support decided, capture mode mapped, subsampling scale, stream and digest limits,
// digest prefixes and tag blacklist handed to the digester, the sample filter chain (audit, pattern,
// debug-queries) and the processor limit.
void DeriveCaptureAndSamplingSettings(config::Config&, AgentOptions& a) {
  std::optional<capture::Bindings> bindings = capture::ParseBindings(a.binding, true);
  if (!bindings) log::Fatalln("invalid binding", a.binding);
  if (!capture::SetupNetNamespace(&*bindings)) log::Fatalln("invalid binding namespace", a.binding);
  a.rawBinding = a.binding;
  a.binding = bindings->GetBinds();
  const std::string ipv6 = a.supportIpv6.String();
  a.ipv6Enabled = ipv6 == "true" || (ipv6 == "auto" && bindings->RequiresIPv6());

  std::string mode = a.captureMode;
  std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char ch) { return std::tolower(ch); });
  a.captureMode = mode;
  if (mode == "sync") {
    a.captureModeValue = 0;
  } else if (mode == "async") {
    a.captureModeValue = 1;
  } else if (mode == "auto") {
    a.captureModeValue = 2;
  } else {
    log::Fatal("Unknown capture mode");
  }

  analytics::MetricsSettings& metrics = analytics::metricsSettings();
  metrics.SubsamplingScalingFactor =
      analytics::ScalingFactorFor(static_cast<unsigned>(std::min<Uint>(a.captureSubsampling, 64)), a.subsampleScaling);
  metrics.DisableDbMetrics = a.disableDbMetrics;
  metrics.DisableUserMetrics = a.disableUserMetrics;
  metrics.DisableCallerMetrics = a.disableCallerMetrics;
  metrics.DisableTagging = a.disableTagging;
  tcp::streamLengthLimit = a.streamLengthLimit;
  digest::SetMaxDigestLen(a.maxDigestLength);
  digest::SetCollapsibleIdPrefix(a.digestPfxCollapse.Items());
  digest::SetBlacklistedTags(a.tagBlacklist.Items());
  if (Error err = digest::SetTagDelimiters(a.tagDelimiters)) {
    log::Warnf("tag-delimiters {}: {}; keeping {}", Quote(a.tagDelimiters), err.Message(),
               Quote(digest::TagDelimiters()));
  }

  analytics::SamplingSettings& sampling = analytics::samplingSettings();
  sampling.MaxQuerySlots = a.maxQuerySlots;
  sampling.MaxSampleSlots = a.maxSampleSlots;
  sampling.SampleInterval = a.sampleInterval;
  sampling.SampleMinFamilyTime = a.sampleMinFamilyTime;
  sampling.MaxSampleLength = a.maxSampleLength;
  sampling.MaxImportantSampleLength = a.maxImportantSampleLength;
  sampling.DisableSampling = a.disableSampling;
  sampling.QueryLogFileName = a.queryLog;
  // A level outside 0..2 is taken as the strictest one.
  sampling.QueryObfuscation = a.queryObfuscation == 0   ? analytics::kRawTexts
                              : a.queryObfuscation == 1 ? analytics::kDigestTexts
                                                        : analytics::kIdsOnly;
  if (!a.queryAuditPattern.empty()) {
    auto audit = analytics::AuditFilter::New(a.queryAuditPattern);
    if (!audit.Ok()) log::Fatal(audit.Err().Message());
    sampling.SampleFilters.push_back(*audit);
  }
  auto pattern = analytics::PatternFilter::New(a.queryWhitelistPattern, a.queryBlacklistPattern);
  if (!pattern.Ok()) log::Fatal(pattern.Err().Message());
  a.debugQueryIds = ParseDebugQueries(a.debugQueries);
  sampling.SampleFilters.push_back(*pattern);
  sampling.SampleFilters.push_back(analytics::DebugQueriesFilter::New(a.debugQueryIds));
}

}  // namespace

void ConfigInit(config::Config& c, AgentOptions& a, std::string_view godeps, const std::vector<std::string>& args) {
  DeclareAgentOptions(c, a);
  if (Error err = c.Parse(args)) log::Fatal(err.Message());
  // The token has been read: from here on no core dump or other process of this user may see it.
  if (Error err = platform::MakeNotDumpable()) log::Warnf("credentials may be seen in a core dump: {}", err.Message());
  if (a.helpSecret) {
    c.Usage(true);
    c.exit(0);
  }
  if (a.license) {
    Print(c, LicenseText());
    c.exit(0);
  }
  if (a.buildVersion) {
    Print(c, godeps);
    c.exit(0);
  }
  // The line format first, so that every later line, fatal ones included, has the chosen shape.
  if (std::optional<log::LineFormat> format = log::ParseFormat(a.logFormat)) {
    log::SetFormat(*format);
  } else {
    log::Fatal("illegal value for --log-format:", a.logFormat);
  }
  RefuseLeftoverArguments(c, args);
  // With the metrics endpoint and no API token the agent runs standalone: Prometheus is its only reader.
  a.standalone = a.apiToken.empty() && !a.webListenAddress.empty();
  a.useAggregator = !a.standalone || c.FlagWasSet("aggr-uri");
  // The endpoint's address is checked with the other options, before anything is sent anywhere.
  if (!a.webListenAddress.empty()) {
    if (auto listen = web::ParseListenAddress(a.webListenAddress); !listen.Ok()) log::Fatal(listen.Err().Message());
  }
  if (a.apiToken.empty() && !a.standalone) log::Fatal("api-token flag required.");
  if (a.hostId == 0) log::Fatal("host-id flag required.");
  if (a.standalone) a.fetchConfig = false;
  std::vector<std::string> warnings = c.Warnings();
  std::shared_ptr<ConfigFetch> lateFetch = SetUpApiClientAndFetchConfig(c, a, warnings);

  if (a.logType == "file") {
    // The log folder is made when missing, as the lock folder is.
    if (Error err = platform::MakeDirs(a.logDir))
      log::Fatalf("error creating log directory ({}): {}", a.logDir, err.Message());
    logfile::Options rotation{a.logMaxSize * 1000000, static_cast<int>(a.logMaxBackups)};
    if (Error err = log::UseLogfile(LogFilePath(a), &rotation)) log::Fatal(err.Message());
    LogStdStreams();
  } else if (a.logType == "syslog") {
    if (Error err = log::UseSyslog()) log::Fatal(err.Message());
    LogStdStreams();
  } else if (a.logType != "stderr") {
    log::Fatal("illegal value for --log-type:", a.logType);
  }
  log::SetLevel(static_cast<log::LogLevel>(std::clamp<Int>(a.logLevel, log::kDisabled, log::kSource)));
  for (const std::string& w : warnings) log::Warn(w);

  if (a.binding.empty()) log::Fatal("binding flag required.");
  // The aggregator's address is checked with the other options, before anything is sent anywhere.
  if (!a.dryRun) {
    auto aggregator = delivery::NewClient("udp", a.aggrUri);
    if (!aggregator.Ok()) log::Fatalf("invalid aggr-uri {}: {}", Quote(a.aggrUri), aggregator.Err().Message());
    (void)(*aggregator)->Close();
  }
  DeriveCaptureAndSamplingSettings(c, a);
  // Only now: the options are not written any more, and the late configuration only reads them. `c` lives as
  // long as the process.
  if (lateFetch) FinishConfigFetchLater(c, a.apiClient, a.hostId, std::move(lateFetch));
}

}  // namespace qm::app
