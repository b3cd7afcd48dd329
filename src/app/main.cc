// The program's entry: declares the options, parses them, applies the MySQL decoder's settings and runs the
// agent driver.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "app/driver.h"
#include "app/options.h"
#include "log/log.h"
#include "mysql/conn_state.h"
#include "mysql/query_event.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "runtime/format.h"

namespace {

// The MySQL decoder's settings: full-text capture (needed for samples and the query log), the prepared-statement
// and response-time limits, the debugged query ids, the digest blacklist, the ANSI-quotes policy and the base
// digest flags.
void ApplyMysqlOptions(const qm::app::MysqlOptions& m, const qm::app::AgentOptions& a) {
  using namespace qm;
  mysql::Settings& s = mysql::settings();
  s.CaptureQueryFulltext = !a.disableSampling || !a.queryLog.empty();
  s.maxPreparedStmts = static_cast<uint32_t>(std::clamp<app::Uint>(m.maxPrepStmts, 1, UINT32_MAX));
  s.MaxExecutePayload = static_cast<uint32_t>(std::min<app::Uint>(m.maxExecutePayload, UINT32_MAX));
  s.rtimeWarnThreshold = m.rtimeWarn;
  s.TagWithConnectionIdLevel = static_cast<unsigned>(a.tagWithConnIdLevel);
  s.DeferDigests = true;  // the fan-out task digests them, beside the capture thread
  mysql::SetDebugQueries(a.debugQueryIds);
  if (!m.digestBlacklistPattern.empty() && mysql::SetQueryBlacklistRegexp(m.digestBlacklistPattern)) {
    log::Fatal("Invalid blacklist regex. Regex failed to compile");
  }
  if (auto policy = mysql::ParseAnsiQuotesPolicy(m.ansiQuotes.String()); policy.Ok()) s.AnsiQuotesPolicy = *policy;
  s.BaseDigestFlags = static_cast<digest::SqlDigestFlags>(m.stripSelectColumns.Int() | m.stripUpdateColumns.Int());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qm;
  config::Config cfg;
  app::MysqlOptions mysql;
  app::AgentOptions agent;
  app::SetIdentity(cfg);
  app::DeclareMysqlOptions(cfg, mysql);
  // A log rotation's SIGHUP must not end the agent while it starts; the driver reopens the logs on it.
  (void)platform::CatchHangups();
  std::vector<std::string> args(argv + 1, argv + argc);
  app::ScrubSecretArguments(argc - 1, argv + 1, {"api-token"}, {"proxy-uri", "api-uri"});
  app::ConfigInit(cfg, agent, app::BuildDescription(), args);
  ApplyMysqlOptions(mysql, agent);
  std::string shown;
  for (const auto& [name, value] : cfg.CurrentConfig()) shown += fmt::format(" {}={}", name, Quote(value));
  log::Printf("{} version {} configuration:{}", cfg.Name, cfg.Version, shown);

  // The one queue between the capture and the fan-out absorbs every stall of the fan-out and its consumers
  // (a report, a full sender, the thread not scheduled): a live capture drops what finds it full. 4096
  // events are a few hundred milliseconds of a busy server.
  auto events = std::make_shared<mysql::QueryEventQueue>(4096);
  app::DriverInputs in;
  in.config = &cfg;
  in.options = &agent;
  in.godeps = std::string(app::BuildDescription());
  in.measureConnectionLatency = true;
  in.factory = mysql::MySQLHandlerFactory(events);
  in.countingFactory = [events](std::shared_ptr<std::atomic<uint64_t>> decoded) {
    return mysql::MySQLHandlerFactory(events, std::move(decoded));
  };
  in.queryEvents = events;
  app::RunSnifferAgent(in);
  // Tasks that never end (check-in ticker, watchdog, query-log flusher) may still run: end without unwinding.
  platform::Exit(0);
}
