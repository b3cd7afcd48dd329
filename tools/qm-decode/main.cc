// qm-decode shows what the agent sees in a capture file, layer by layer.
#include <cstdio>
#include <string>
#include <vector>

#include "qm-decode/modes.h"

namespace {

// The mode names here and the chain of comparisons in main are kept in step by hand, so a new mode
// needs an entry in both. The doubled backslashes print as single ones.
constexpr const char* kUsage =
    "usage: qm-decode MODE [options] ...\n"
    "modes:\n"
    "  segments FILE    one line per TCP segment: time src dst seq ack flags payload-length\n"
    "  digest [options] statements from stdin, one per line (escapes \\n \\t \\\\); prints\n"
    "                   query id, verb, digest text and tags, tab-separated\n"
    "      --ansi-quotes  --strip-select-columns false|always|on-truncate\n"
    "      --strip-update-columns false|always|on-truncate  --max-digest-length N\n"
    "      --digest-pfx-collapse LIST  --tag-blacklist LIST  --tag-delimiters XY\n"
    "  streams FILE --binding ADDR:PORT[,...] [--capture-mode sync|async|auto] [--max-conn N]\n"
    "                   one line per connection: client server request-bytes response-bytes\n"
    "                   md5(request) md5(response); then the connection events\n"
    "  events FILE --binding ADDR:PORT[,...] [--capture-mode sync|async|auto] [--summary]\n"
    "                   one JSON object per query event; with --summary one line per family:\n"
    "                   query id, count, total us, mean us, digest\n"
    "  metrics FILE --binding ADDR:PORT[,...] --aggr-uri HOST:PORT [--capture-mode M] [--host-id N]\n"
    "        [--aggr-bin-proto] [--batch-size N] [--subsampling N] [--query-log CSV]\n"
    "                   per-second family metrics on the capture's clock, sent to the aggregator\n"
    "  profile FILE --binding ADDR:PORT[,...] [--capture-mode M] [--top N]\n"
    "        [--sort time|calls|p99|errors|rows] [--format text|json] [--width N]\n"
    "                   response-time profile per statement family (time to the last byte)\n"
    "  top --binding ADDR:PORT[,...] [--capture-device DEV | --replay FILE [--speed X]] [--capture-mode M]\n"
    "        [--sort load|calls|p99|errors] [--since-start] [--batch [--interval N] [--iterations N] [--top N]\n"
    "        [--width N]]\n"
    "                   live view of the statement families, every second: full screen, or with --batch\n"
    "                   a text report every N seconds\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The test for no arguments comes first, because args[0] may not be read on an empty vector.
  // Help is recognised only in this first position; later on, the words go to the mode as
  // arguments.
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    // Help that was asked for is a result: standard output and status 0. A missing mode is a usage
    // error: standard error and status 2.
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  // Copied before the erase, which moves the next argument into args[0]. The modes expect their
  // arguments without the mode name.
  std::string mode = args[0];
  args.erase(args.begin());
  try {
    if (mode == "segments") return qm::decode::Segments(args);
    if (mode == "digest") return qm::decode::DigestMode(args);
    if (mode == "streams") return qm::decode::StreamsMode(args);
    if (mode == "events") return qm::decode::EventsMode(args);
    if (mode == "metrics") return qm::decode::MetricsMode(args);
    if (mode == "profile") return qm::decode::ProfileMode(args);
    if (mode == "top") return qm::decode::TopMode(args);
    // Thrown inside the try block so that an unknown mode is reported in the same way as a usage
    // error raised within a mode.
    throw qm::decode::UsageError{"unknown mode " + mode};
  } catch (const qm::decode::UsageError& e) {
    // Modes also raise UsageError when the capture cannot be opened, so status 2 covers that case
    // as well as a bad command line.
    std::fprintf(stderr, "qm-decode: %s\n", e.message.c_str());
    return 2;
  }
}
