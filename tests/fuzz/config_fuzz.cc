// Gives the agent's own option set arbitrary input from each outside source: a configuration file's JSON,
// command-line arguments and environment entries. Every source either applies or fails with an error; the
// configuration is then reported and printed as the agent does (CurrentConfig, the usage text).
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/options.h"
#include "config/config.h"
#include "log/log.h"

namespace {

struct Exited {};

// The pieces of text between NUL bytes.
std::vector<std::string> Pieces(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); i++) {
    if (i == s.size() || s[i] == '\0') {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm;
  static bool init = [] {
    log::SetLevel(log::kDisabled);
    return true;
  }();
  (void)init;
  if (size < 1) return 0;
  config::Config c;
  app::SetIdentity(c);
  c.ConfigFile.clear();  // no file is read but the bytes given
  c.out = [](std::string_view) {};
  c.exit = [](int) { throw Exited{}; };
  app::AgentOptions a;
  app::MysqlOptions m;
  app::DeclareAgentOptions(c, a);
  app::DeclareMysqlOptions(c, m);
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    switch (data[0] % 3) {
      case 0:
        (void)c.readJsonBuffer(rest);
        break;
      case 1: {
        std::vector<std::string> args = Pieces(rest);
        // Naming files to read would read this machine's files, not the input.
        for (const std::string& arg : args) {
          if (arg.find("config-file") != std::string::npos) return 0;
        }
        (void)c.Parse(args, {});
        break;
      }
      default: {
        std::vector<std::string> env = Pieces(rest);
        for (const std::string& entry : env) {
          std::string lower = entry;
          for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          if (lower.find("config_file") != std::string::npos) return 0;
        }
        (void)c.Parse({}, env);
        break;
      }
    }
  } catch (const Exited&) {
  }
  (void)c.CurrentConfig();
  (void)c.UsageText(true);
  return 0;
}
