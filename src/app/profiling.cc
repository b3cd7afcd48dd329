#include "app/profiling.h"

#include <fmt/format.h>
#include <gperftools/profiler.h>

#include <mutex>
#include <thread>

#include "config/values.h"
#include "log/log.h"
#include "platform/files.h"

namespace qm::app {

namespace {

constexpr std::string_view kCpu = "cpu";
constexpr std::chrono::seconds kShortestInterval{1};

// The CPU profiler is one per process; the lock keeps two uploaders (tests) from interleaving start and stop.
std::mutex& cpuProfilerLock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string ProfileTypes() { return std::string(kCpu); }

Result<ProfileRequest> ParseProfiling(std::string_view option) {
  const size_t slash = option.find('/');
  if (slash == std::string_view::npos) {
    return Error(fmt::format("profiling \"{}\": want <type>/<interval>, e.g. cpu/30s", option));
  }
  ProfileRequest req;
  req.type = std::string(option.substr(0, slash));
  if (req.type != kCpu) {
    return Error(
        fmt::format("profiling \"{}\": unknown profile type \"{}\" (offered: {})", option, req.type, ProfileTypes()));
  }
  auto interval = config::ParseDuration(option.substr(slash + 1));
  if (!interval.Ok()) return Error(fmt::format("profiling \"{}\": {}", option, interval.Err().Message()));
  if (*interval < kShortestInterval) {
    return Error(fmt::format("profiling \"{}\": the interval must be at least 1s", option));
  }
  req.interval = *interval;
  return req;
}

Profiler CpuProfiler() {
  Profiler p;
  p.start = [](const std::string& path) -> Error {
    cpuProfilerLock().lock();
    if (ProfilerStart(path.c_str()) == 0) {
      cpuProfilerLock().unlock();
      return Error(fmt::format("cannot start the CPU profiler writing to {}", path));
    }
    return {};
  };
  p.stop = [] {
    ProfilerStop();
    cpuProfilerLock().unlock();
  };
  return p;
}

Error UploadProfiles(api::Client& client, uint64_t host, std::string_view agent, std::string_view option,
                     UploadOptions options) {
  auto req = ParseProfiling(option);
  if (!req.Ok()) return req.Err();
  Profiler profiler = options.profiler.start ? options.profiler : CpuProfiler();
  auto wait = options.wait ? options.wait : [](std::chrono::nanoseconds d) {
    std::this_thread::sleep_for(d);
    return true;
  };
  auto path = platform::MakeTempFile("qm-profile-");
  if (!path.Ok()) return path.Err();
  log::Printf("uploading {} profiles every {}", req->type, config::DurationText(req->interval));

  Error failure;
  while (true) {
    if ((failure = profiler.start(*path))) break;
    const bool goOn = wait(req->interval);
    profiler.stop();
    auto bytes = platform::ReadWholeFile(*path);
    if (!bytes.Ok()) {
      failure = bytes.Err();
      break;
    }
    if (bytes->empty()) {
      log::Debugf("profiling: the {} profile of this interval is empty; nothing sent", req->type);
    } else if (auto r = client.Agents.SendProfile(host, agent, req->type, *bytes); !r.Ok()) {
      log::Warnf("profiling: cannot upload the {} profile: {}", req->type, r.Err.Message());
    }
    if (!goOn) break;
  }
  (void)platform::Remove(*path);
  return failure;
}

}  // namespace qm::app
