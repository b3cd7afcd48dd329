/*
 * Helpers for reading command lines and printing diagnostics. ParseArgs sorts the words into
 * positional arguments, values and flags, and CaptureArgsFrom and PositiveArg then check what a
 * mode needs from that result. Bad input is thrown as UsageError, and the diagnostics go to
 * stderr, apart from anything on stdout.
 */
#include <fmt/format.h>

#include <cstdio>
#include <optional>

#include "analytics/selfmetrics.h"
#include "capture/bindings.h"
#include "qm-decode/modes.h"

namespace qm::decode {

void PrintBlindSpots() { std::fprintf(stderr, "%s\n", selfmetrics::BlindSpotLine().c_str()); }

// The observer captures nothing, so it can stay installed after this function returns.
void ReportGaps() {
  tcp::SetGapObserver([](const capture::TcpPacket& after, uint32_t missing) {
    std::fprintf(stderr, "gap: %s > %s: %u bytes missing before sequence number %u\n", after.GetSrc().c_str(),
                 after.GetDst().c_str(), missing, after.Seq);
  });
}

// A value may follow as "--name=value" or as the next word, even one starting with a dash. A
// repeated option keeps its last value.
ParsedArgs ParseArgs(const std::vector<std::string>& args, const std::set<std::string>& valued,
                     const std::set<std::string>& flags) {
  ParsedArgs out;
  for (size_t i = 0; i < args.size(); i++) {
    std::string a = args[i];
    if (!a.starts_with("-")) {
      out.positional.push_back(a);
      continue;
    }
    std::optional<std::string> value;
    // Only the first equals sign splits, so "--name=a=b" has the value "a=b".
    if (size_t eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
    }
    // A flag given with "=value" is not accepted here and, unless it is also in valued, ends as an
    // unknown option.
    if (flags.contains(a) && !value) {
      out.flags.insert(a);
    } else if (valued.contains(a)) {
      if (!value) {
        if (i + 1 >= args.size()) throw UsageError{a + " needs a value"};
        value = args[++i];
      }
      out.values[a] = *value;
    } else {
      throw UsageError{"unknown option " + args[i]};
    }
  }
  return out;
}

CaptureArgs CaptureArgsFrom(const ParsedArgs& p, const std::string& mode) {
  if (p.positional.size() != 1) throw UsageError{mode + " takes one FILE"};
  CaptureArgs c;
  c.file = p.positional[0];
  auto binding = p.values.find("--binding");
  if (binding == p.values.end()) throw UsageError{mode + " needs --binding ADDR:PORT[,...]"};
  c.binding = binding->second;
  // The parsed result is used only as a check; the text itself is kept.
  if (!capture::ParseBindings(c.binding, true)) throw UsageError{"invalid binding " + c.binding};
  if (auto m = p.values.find("--capture-mode"); m != p.values.end()) {
    bool found = false;
    for (const auto& [value, name] : tcp::CapSyncModeMap()) {
      if (name == m->second) c.mode = value, found = true;
    }
    if (!found) throw UsageError{"--capture-mode takes sync, async or auto"};
  }
  return c;
}

uint64_t PositiveArg(const ParsedArgs& p, const std::string& name, uint64_t otherwise) {
  auto it = p.values.find(name);
  if (it == p.values.end()) return otherwise;
  try {
    size_t used = 0;
    const long long v = std::stoll(it->second, &used);
    // stoll stops at the first character it cannot use: "12x" uses 2 of 3 and is refused. The
    // throw joins stoll's own failures in the handler below.
    if (used != it->second.size() || v <= 0) throw 0;
    return static_cast<uint64_t>(v);
  } catch (...) {
    throw UsageError{name + " takes a positive number"};
  }
}

}  // namespace qm::decode
