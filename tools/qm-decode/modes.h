// The modes of qm-decode. Each takes its arguments (after the mode name) and returns the exit status.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tcp/sniffer.h"

namespace qm::decode {

// Raised for bad usage: the message is printed on one line and the tool exits with status 2.
struct UsageError {
  std::string message;
};

// A mode's command line: "--name value" or "--name=value" for valued options, bare flags, positional
// arguments. An unknown option or a missing value is a UsageError.
struct ParsedArgs {
  std::map<std::string, std::string> values;
  std::set<std::string> flags;
  std::vector<std::string> positional;
};
ParsedArgs ParseArgs(const std::vector<std::string>& args, const std::set<std::string>& valued,
                     const std::set<std::string>& flags = {});

// The arguments shared by the modes that run the sniffer over a capture file: FILE, --binding and
// --capture-mode.
struct CaptureArgs {
  std::string file;
  std::string binding;
  tcp::CapSyncMode mode = tcp::kCapSync;
};
CaptureArgs CaptureArgsFrom(const ParsedArgs& p, const std::string& mode);
// The value of a valued option that takes a positive whole number, or `otherwise` when it is not given.
uint64_t PositiveArg(const ParsedArgs& p, const std::string& name, uint64_t otherwise);

// What the run could not see (holes in streams, unreadable packets, dropped events...), as one line of
// name=value pairs on standard error, so that standard output stays as it is.
void PrintBlindSpots();
// Names every hole a stream skips over on standard error, as it is found.
void ReportGaps();

int Segments(const std::vector<std::string>& args);
int DigestMode(const std::vector<std::string>& args);
int StreamsMode(const std::vector<std::string>& args);
int EventsMode(const std::vector<std::string>& args);
int MetricsMode(const std::vector<std::string>& args);
int ProfileMode(const std::vector<std::string>& args);
int TopMode(const std::vector<std::string>& args);

}  // namespace qm::decode
