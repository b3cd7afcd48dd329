// qm-decode shows what the agent sees in a capture file, layer by layer.
#include <cstdio>
#include <string>
#include <vector>

#include "qm-decode/modes.h"

namespace {

constexpr const char* kUsage =
    "usage: qm-decode MODE [options] ...\n"
    "modes:\n"
    "  segments FILE    one line per TCP segment: time src dst seq ack flags payload-length\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  std::string mode = args[0];
  args.erase(args.begin());
  try {
    if (mode == "segments") return qm::decode::Segments(args);
    throw qm::decode::UsageError{"unknown mode " + mode};
  } catch (const qm::decode::UsageError& e) {
    std::fprintf(stderr, "qm-decode: %s\n", e.message.c_str());
    return 2;
  }
}
