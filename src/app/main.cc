// The program's entry: declares the options, parses them, and runs the start-up checks.
#include <string>
#include <vector>

#include "app/options.h"
#include "log/log.h"
#include "runtime/format.h"

namespace {

// The MySQL-specific start-up steps go here with the driver: full-text capture decided from sampling and
// the query log, the decoder's prepared-statement and response-time limits and debug query ids, the digest
// blacklist, the ANSI-quotes policy and the base digest flags.
void ApplyMysqlOptions(const qm::app::MysqlOptions&, const qm::app::AgentOptions&) {}

}  // namespace

int main(int argc, char** argv) {
  using namespace qm;
  config::Config cfg;
  app::MysqlOptions mysql;
  app::AgentOptions agent;
  app::SetIdentity(cfg);
  app::DeclareMysqlOptions(cfg, mysql);
  std::vector<std::string> args(argv + 1, argv + argc);
  app::ScrubSecretArguments(argc - 1, argv + 1, {"api-token"});
  app::ConfigInit(cfg, agent, app::BuildDescription(), args);
  ApplyMysqlOptions(mysql, agent);

  std::string shown;
  for (const auto& [name, value] : cfg.CurrentConfig()) shown += fmt::format(" {}={}", name, Quote(value));
  log::Printf("{} version {} configuration:{}", cfg.Name, cfg.Version, shown);
  // The capture driver is wired in here; until then the program stops after checking its configuration.
  log::Printf("{} version {}: configuration checked; the capture driver is not part of this build", cfg.Name,
              cfg.Version);
  return 0;
}
