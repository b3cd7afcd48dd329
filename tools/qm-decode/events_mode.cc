// qm-decode events FILE --binding ADDR:PORT[,...]: capture, connection tracking and the MySQL decoder over a
// capture file; one JSON object per query event, in the order produced, or with --summary one line per
// statement family.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "log/log.h"
#include "mysql/conn_state.h"
#include "qm-decode/modes.h"

namespace qm::decode {

namespace {

// Works in whole microseconds and drops the rest: 1700000000123456789 ns becomes
// "1700000000.123456".
std::string Seconds6(std::chrono::nanoseconds t) {
  const int64_t us = t.count() / 1000;
  return fmt::format("{}.{:06d}", us / 1000000, us % 1000000);
}

// Filled only with --summary, one per query id; the digest is that of the last event received.
struct Family {
  uint64_t count = 0;
  int64_t totalUs = 0;
  std::string digest;
};

}  // namespace

int EventsMode(const std::vector<std::string>& args) {
  const ParsedArgs parsed = ParseArgs(args, {"--binding", "--capture-mode"}, {"--summary"});
  const CaptureArgs cap = CaptureArgsFrom(parsed, "events");
  const bool summary = parsed.flags.contains("--summary");

  log::SetLevel(std::getenv("QM_DEBUG") ? log::kDebug : log::kWarn);
  mysql::settings().CaptureQueryFulltext = true;
  mysql::settings().DeferDigests = true;  // the printer digests them
  // Output lines come from the printer and, for connections that switch to TLS, from the decoders.
  std::mutex out;
  if (!summary) {
    // The callback holds a reference to the local mutex, so it is taken down again before this
    // function returns. With --summary it is not installed, which keeps the output to family
    // lines.
    mysql::settings().OnEncryptedConnection = [&out](const std::string& client) {
      nlohmann::ordered_json j;
      j["encrypted_connection"] = client;
      const std::string line = j.dump();
      std::lock_guard<std::mutex> g(out);
      std::printf("%s\n", line.c_str());
    };
  }
  ReportGaps();
  auto events = std::make_shared<mysql::QueryEventQueue>(1024);
  auto made = tcp::TcpConnectionSniffer::NewTcpDumpSniffer(cap.file, cap.binding, true, true, 0, nullptr,
                                                           mysql::MySQLHandlerFactory(events));
  if (!made.Ok()) throw UsageError{made.Err().Message()};
  auto sniffer = *made;
  sniffer->SetSyncMode(cap.mode);

  // Only the printer thread writes this map, and the main thread reads it after the join, so it
  // needs no lock.
  std::map<uint64_t, Family> families;
  std::thread printer([&] {
    while (auto ev = events->Receive()) {
      mysql::QueryEvent& e = **ev;
      // With DeferDigests set, this has to come before the digest and query id are read below.
      mysql::FinishDigest(e);
      if (summary) {
        Family& f = families[e.QueryID()];
        f.count++;
        f.totalUs += e.Duration().count() / 1000;
        f.digest = e.Digest();
        continue;
      }
      nlohmann::ordered_json j;
      // The text is parsed back so that the time goes out as a JSON number and not as a quoted
      // string.
      j["ts_request"] = nlohmann::json::parse(Seconds6(e.Timestamp()));
      j["ts_response"] = nlohmann::json::parse(Seconds6(e.Timestamp() + e.Duration()));
      j["origin"] = e.Origin();
      j["connection_id"] = e.connectionId;
      j["user"] = e.User();
      j["db"] = e.Database();
      j["action"] = e.Action();
      j["verb"] = e.Verb();
      // A string, because a 64-bit number would lose its low bits in JSON readers that hold
      // numbers as doubles.
      j["query_id"] = fmt::format("{:016x}", e.QueryID());
      j["digest"] = e.Digest();
      j["text"] = e.Text();
      j["duration_us"] = e.Duration().count() / 1000;
      j["rows"] = e.AffectedRows();
      j["warnings"] = e.Warnings();
      j["error"] = e.errors;
      j["flags"] = e.flags;
      j["no_index"] = e.NoIndexFlag();
      j["no_good_index"] = e.BadIndexFlag();
      j["slow"] = e.SlowQueryFlag();
      j["rows_sent"] = e.RowsSent();
      j["complete_us"] = e.Complete().count() / 1000;
      // Statement text may hold bytes that are not UTF-8. They are replaced here, where the
      // default handler would throw and, on this thread, end the process.
      std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      std::lock_guard<std::mutex> g(out);
      std::printf("%s\n", line.c_str());
    }
  });
  sniffer->Run(65536);
  // Closing the queue after the run is what ends the printer's loop; without it the join would
  // wait forever.
  events->Close();
  printer.join();
  mysql::settings().OnEncryptedConnection = nullptr;
  if (summary) {
    // The map is ordered, so lines come by ascending query id. The mean is a whole number: 10 us
    // over 3 calls prints 3.
    for (const auto& [id, f] : families) {
      std::printf("%016llx %llu %lld %lld %s\n", static_cast<unsigned long long>(id),
                  static_cast<unsigned long long>(f.count), static_cast<long long>(f.totalUs),
                  static_cast<long long>(f.count ? f.totalUs / int64_t(f.count) : 0), f.digest.c_str());
    }
  }
  // Flushed first, so that the blind spots on standard error follow the results when both go to
  // one place.
  std::fflush(stdout);
  PrintBlindSpots();
  return 0;
}

}  // namespace qm::decode
