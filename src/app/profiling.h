// Run-time profiles of the agent itself, uploaded to the API. A DBA who sees the agent use more processor time
// than expected on some server can turn this on ("profiling" cpu/30s) and the vendor gets a CPU profile of every
// interval, taken with the gperftools sampling profiler, without logging into the host.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "delivery/api_client.h"
#include "runtime/error.h"

namespace qm::app {

// What the option asks for: a profile type and how long each profile covers.
struct ProfileRequest {
  std::string type;
  std::chrono::nanoseconds interval{};
};

// Parses "<type>/<interval>", e.g. "cpu/30s". The types offered are those of ProfileTypes(); the interval is
// a duration of at least one second.
Result<ProfileRequest> ParseProfiling(std::string_view option);

// The profile types this build can take, joined by ", ".
std::string ProfileTypes();

// How a profile is taken; replaceable for tests.
struct Profiler {
  // Starts writing a profile to the file at path.
  std::function<Error(const std::string& path)> start;
  // Ends the profile started last and completes its file.
  std::function<void()> stop;
};

// The gperftools CPU profiler.
Profiler CpuProfiler();

struct UploadOptions {
  Profiler profiler;  // empty functions: the profiler of the requested type
  // Waits for one interval; returns false when the uploads are to end. Default: sleeps, never ends.
  std::function<bool(std::chrono::nanoseconds)> wait;
};

// Takes a profile of the requested type every interval and posts it with SendProfile under the type's name.
// A failed upload is logged and the next interval goes on; an option that cannot be served (unknown type, bad
// interval, a profiler that cannot start) ends it with the error, which the caller logs.
Error UploadProfiles(api::Client& client, uint64_t host, std::string_view agent, std::string_view option,
                     UploadOptions options = {});

}  // namespace qm::app
