// qm-decode profile FILE --binding ADDR:PORT[,...]: the response-time profile of a capture, per statement
// family, for people (text) or scripts (json). Times are to the last byte of each answer (the events'
// "complete_us").
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "analytics/profile.h"
#include "analytics/selfmetrics.h"
#include "log/log.h"
#include "mysql/capabilities.h"
#include "mysql/conn_state.h"
#include "qm-decode/figures.h"
#include "qm-decode/modes.h"
#include "tcp/sniffer.h"

namespace qm::decode {

namespace {

using analytics::Profile;
using analytics::ProfileFamily;
using analytics::ProfileStats;

// What the decoder could not see, from the process-wide counters of one run (the agent's blind spots).
struct BlindSpots {
  std::map<std::string, uint64_t> named;  // every blind spot, by its self-metric's name
  uint64_t droppedPackets = 0;            // packets dropped with a connection whose task failed
  // A name that no counter carries reads as 0, so a misspelt name in the report shows a zero
  // rather than an error.
  uint64_t Get(const std::string& name) const {
    auto it = named.find(name);
    return it == named.end() ? 0 : it->second;
  }
};

// Takes a snapshot, so it belongs after the sniffer's run has ended; counts added later would not
// be in the report.
BlindSpots ReadBlindSpots(const tcp::TcpConnectionSniffer& sniffer) {
  BlindSpots b;
  for (const selfmetrics::BlindSpot& spot : selfmetrics::BlindSpots()) b.named[std::string(spot.name)] = spot.value;
  b.droppedPackets = sniffer.DroppedAfterFailure();
  return b;
}

// Everything the two printers need. While the capture runs, the consumer thread fills the profile;
// the main thread sets the counts once that thread has been joined.
struct Run {
  std::string file;
  Profile profile;
  uint64_t packets = 0;
  uint64_t connections = 0;
  BlindSpots blind;
};

// Milliseconds are cut, not rounded, and the result looks like "2024-05-01 12:34:56.789". The date
// and its blank take 11 characters, which PrintText relies on to strip the date from the end of
// the time span.
std::string UtcTime(std::chrono::nanoseconds t) {
  const time_t secs = static_cast<time_t>(t.count() / 1000000000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{}.{:03d}", buf, static_cast<int>((t.count() / 1000000) % 1000));
}

// Zero when the first and last times are the same, as with a single instant, so callers test it
// before dividing by it.
double SpanSeconds(const Profile& p) { return double((p.Last() - p.First()).count()) / 1e9; }

uint64_t Rows(const ProfileStats& s) { return s.rowsSent + s.rowsAffected; }

// Families in the order asked for, the heaviest first; ties by query id and action.
std::vector<const ProfileFamily*> Sorted(const Profile& p, const std::string& by) {
  // Only pointers are sorted, so the profile has to outlive the returned list.
  std::vector<const ProfileFamily*> fams = p.Families();
  // Puts every order on one scale where larger means earlier. Any name not listed falls through to
  // total time; ProfileMode has already refused all such names but "time".
  auto key = [&by](const ProfileFamily* f) -> double {
    if (by == "calls") return double(f->stats.calls);
    if (by == "p99") return f->stats.complete.Quantile(0.99);
    if (by == "errors") return double(f->stats.errors);
    if (by == "rows") return double(Rows(f->stats));
    return double(f->stats.totalUs);
  };
  std::sort(fams.begin(), fams.end(), [&](const ProfileFamily* a, const ProfileFamily* b) {
    // Sorting by errors often leaves many families level at 0; those then go by total time, then
    // by id and action. As std::sort does not keep the order of equal elements, these tie-breaks
    // are what make the output repeatable.
    const double ka = key(a), kb = key(b);
    if (ka != kb) return ka > kb;
    if (a->stats.totalUs != b->stats.totalUs) return a->stats.totalUs > b->stats.totalUs;
    if (a->queryId != b->queryId) return a->queryId < b->queryId;
    return a->action < b->action;
  });
  return fams;
}

// Lower bounds of the decades: entry d starts at 10^d µs, so entry 2 is "100 µs", in line with
// from_us in the json. A larger kDecades needs more labels here, since entries left out would be
// null pointers.
const char* const kDecadeLabels[analytics::kDecades] = {"1 µs",  "10 µs",  "100 µs", "1 ms",
                                                        "10 ms", "100 ms", "1 s",    "10 s+"};

// ---- text

void PrintText(const Run& run, const std::vector<const ProfileFamily*>& fams, size_t top, size_t width) {
  const Profile& p = run.profile;
  const ProfileStats& all = p.Totals();
  const double span = SpanSeconds(p);
  // The whole report is gathered in memory and written in one go at the end.
  std::string out;
  auto line = [&out](const std::string& s) { out += s + "\n"; };
  line(fmt::format("Profile of {}", run.file));
  // Without any statement there is no first or last time to show.
  if (all.calls) {
    line(fmt::format("  time span        {} to {} UTC ({})", UtcTime(p.First()), UtcTime(p.Last()).substr(11),
                     Time(span * 1e6)));
  }
  line(fmt::format("  packets          {}", Thousands(run.packets)));
  line(fmt::format("  connections      {} ({} encrypted)", Thousands(run.connections),
                   Thousands(run.blind.Get("connections.encrypted"))));
  // The rate is left out when the span is zero, since it would divide by zero. The family count
  // covers all families, not just those shown.
  line(fmt::format("  statements       {} in {} families{}", Thousands(all.calls), Thousands(fams.size()),
                   span > 0 ? ", " + Rate(double(all.calls) / span) + " per second" : std::string()));
  line(fmt::format("  response time    {} in all, to the last byte of each answer ({} to the first byte)",
                   Time(double(all.totalUs)), Time(double(all.firstByteUs))));
  line(fmt::format(
      "  blind spots      bytes lost to {} gaps in the capture {}, malformed packets {}, "
      "resynchronisations {}, statements of unknown prepared ids {}, encrypted connections {}, "
      "unmatched responses {}",
      Thousands(run.blind.Get("capture.gaps")), Thousands(run.blind.Get("capture.gap_bytes")),
      Thousands(run.blind.Get("decoder.malformed_packets")), Thousands(run.blind.Get("decoder.resynchronisations")),
      Thousands(p.UnknownPrepared()), Thousands(run.blind.Get("connections.encrypted")),
      Thousands(run.blind.Get("decoder.unmatched_responses"))));
  line("");

  // Columns: rank, family, action, total, share, calls, mean, p50, p95, p99, max, errors, warnings, rows
  // sent, rows affected, "no index used"; then verb and digest in what is left of the width.
  const std::string head =
      fmt::format("{} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {}", Right("#", 3), Left("Family", 16),
                  Left("Action", 7), Right("Total", 8), Right("Share", 7), Right("Calls", 9), Right("Mean", 8),
                  Right("p50", 8), Right("p95", 8), Right("p99", 8), Right("Max", 8), Right("Errors", 6),
                  Right("Warn", 5), Right("Rows sent", 10), Right("Rows aff", 9), Right("NoIdx", 5), "Verb    Digest");
  line(head);
  // The widths add up to 125 and the 16 blanks between them make 141 columns.
  const size_t fixed = Columns(head) - Columns("Verb    Digest");
  const size_t shown = std::min(top, fams.size());
  for (size_t i = 0; i < shown; i++) {
    const ProfileFamily& f = *fams[i];
    const ProfileStats& s = f.stats;
    // Right pads but never cuts, so a figure wider than its column pushes the rest of its row to
    // the right instead of losing digits.
    const std::string row = fmt::format(
        "{} {:016x} {} {} {} {} {} {} {} {} {} {} {} {} {} {} ", Right(std::to_string(i + 1), 3), f.queryId,
        Left(f.action, 7), Right(Time(double(s.totalUs)), 8), Right(Percent(double(s.totalUs), double(all.totalUs)), 7),
        Right(Thousands(s.calls), 9), Right(Time(s.complete.Mean()), 8), Right(Time(s.complete.Quantile(0.5)), 8),
        Right(Time(s.complete.Quantile(0.95)), 8), Right(Time(s.complete.Quantile(0.99)), 8),
        Right(Time(s.complete.Max()), 8), Right(Thousands(s.errors), 6), Right(Thousands(s.warnings), 5),
        Right(Thousands(s.rowsSent), 10), Right(Thousands(s.rowsAffected), 9), Right(Thousands(s.noIndex), 5));
    // The verb is padded to 7 and followed by a blank, which puts the digest in the ninth column
    // of the tail, under its heading.
    const std::string tail = Left(f.verb, 7) + " " + f.digest;
    // At width 200 the tail gets 200 - 141 = 59 columns. At 171 or less it still gets 30, so on
    // narrow terminals the row runs past the width.
    line(row + OneLine(tail, width > fixed + 30 ? width - fixed : 30));
  }
  // The families beyond the limit are summed up in one line, so that the table still accounts for
  // all calls and all of the time.
  if (shown < fams.size()) {
    uint64_t calls = 0, us = 0;
    for (size_t i = shown; i < fams.size(); i++) calls += fams[i]->stats.calls, us += fams[i]->stats.totalUs;
    line(fmt::format("     {} more families: {} calls, {} ({})", Thousands(fams.size() - shown), Thousands(calls),
                     Time(double(us)), Percent(double(us), double(all.totalUs))));
  }

  // A second pass gives each family of the table its own block, under the same rank number.
  for (size_t i = 0; i < shown; i++) {
    const ProfileFamily& f = *fams[i];
    const ProfileStats& s = f.stats;
    line("");
    line(fmt::format("#{} {} {:016x} {}, {} of the time", i + 1, f.action, f.queryId, f.verb,
                     Percent(double(s.totalUs), double(all.totalUs))));
    // The indent takes 4 columns, so at width 200 the digest gets 196.
    line("    " + OneLine(f.digest, width > 8 ? width - 4 : 4));
    line(fmt::format("    calls {}, total {}, mean {}, p99.9 {}, min {}; first byte after {} on average",
                     Thousands(s.calls), Time(double(s.totalUs)), Time(s.complete.Mean()),
                     Time(s.complete.Quantile(0.999)), Time(s.complete.Min()),
                     Time(s.calls ? double(s.firstByteUs) / double(s.calls) : 0)));
    // The finished line is cut to the width, so fewer than the eight names ShareLine allows may be
    // visible.
    auto shares = [&](const char* label, const analytics::ShareCounter& c) {
      line(OneLine(ShareLine(label, c, s.calls), width));
    };
    shares("users", f.users);
    shares("databases", f.databases);
    shares("clients", f.clients);
    if (!f.errorCodes.empty()) {
      std::string l = "    errors     ";
      bool first = true;
      for (const auto& [code, n] : f.errorCodes) {
        l += fmt::format("{}{} ×{}", first ? "" : ", ", code, Thousands(n));
        first = false;
      }
      line(l);
    }
    if (s.warnings || s.noIndex || s.noGoodIndex || s.slow) {
      line(fmt::format("    flags      warnings {}, no index used {}, no good index used {}, slow {}",
                       Thousands(s.warnings), Thousands(s.noIndex), Thousands(s.noGoodIndex), Thousands(s.slow)));
    }
    line("    time to the last byte of the answer");
    const auto& decades = s.decades;
    // Serves as the scale for the bars; it is 0 only if no decade has a count, which the division
    // below has to avoid.
    const uint64_t most = *std::max_element(decades.begin(), decades.end());
    for (int d = 0; d < analytics::kDecades; d++) {
      const uint64_t n = decades[size_t(d)];
      // The fullest decade gets 40 marks and the others their proportion: 250 against 1000 gives
      // 10. One call against 1000 rounds to 0 and is raised to 1, so that a rare slow answer still
      // shows.
      size_t bar = most ? static_cast<size_t>(std::llround(40.0 * double(n) / double(most))) : 0;
      if (n && bar == 0) bar = 1;
      // Bar and blanks together take 41 columns, which lines up the counts and keeps a blank after
      // a full bar. A decade without calls keeps its label, so the scale has no holes.
      line(n ? fmt::format("    {} {}{}{}", Right(kDecadeLabels[d], 8), std::string(bar, '#'),
                           std::string(41 - bar, ' '), Thousands(n))
             : fmt::format("    {}", Right(kDecadeLabels[d], 8)));
    }
    const std::string slowest = f.slowestText.empty() ? "(text not captured)" : f.slowestText;
    // This line may take at least 200 columns, even where a smaller width was asked for. The mark
    // for cut text comes last, so OneLine can cut it off too.
    line(OneLine(
        fmt::format("    slowest    {}: {}{}", Time(double(f.slowestUs)), slowest, f.slowestTextCut ? " …" : ""),
        std::max<size_t>(width, 200)));
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

// ---- json

double Round3(double x) { return std::round(x * 1000) / 1000; }

// The totals, the families and the groups all take their figures from here, so they share the same
// keys. ordered_json keeps the order of insertion, which makes the order of these lines the order
// in the output.
nlohmann::ordered_json Figures(const ProfileStats& s) {
  nlohmann::ordered_json j;
  j["calls"] = s.calls;
  j["total_us"] = s.totalUs;
  j["first_byte_total_us"] = s.firstByteUs;
  j["mean_us"] = Round3(s.complete.Mean());
  j["min_us"] = Round3(s.complete.Min());
  j["p50_us"] = Round3(s.complete.Quantile(0.5));
  j["p95_us"] = Round3(s.complete.Quantile(0.95));
  j["p99_us"] = Round3(s.complete.Quantile(0.99));
  j["p999_us"] = Round3(s.complete.Quantile(0.999));
  j["max_us"] = Round3(s.complete.Max());
  j["errors"] = s.errors;
  j["warnings"] = s.warnings;
  j["rows_sent"] = s.rowsSent;
  j["rows_affected"] = s.rowsAffected;
  j["no_index"] = s.noIndex;
  j["no_good_index"] = s.noGoodIndex;
  j["slow"] = s.slow;
  nlohmann::ordered_json dec = nlohmann::ordered_json::array();
  const auto& decades = s.decades;
  for (int d = 0; d < analytics::kDecades; d++) {
    // Each entry carries its lower bound in microseconds, from 1 upwards by powers of ten, so a
    // reader needs no table of labels. Decades with a count of 0 are listed too.
    dec.push_back({{"from_us", static_cast<uint64_t>(std::pow(10.0, d))}, {"count", decades[size_t(d)]}});
  }
  j["decades"] = std::move(dec);
  return j;
}

nlohmann::ordered_json Shares(const analytics::ShareCounter& c, uint64_t calls) {
  // Created as an array, because a default json value is null and would be printed so when there
  // are no names.
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& [name, n] : c.Sorted()) {
    // Shares are fractions here, where the text report has percentages: 3 of 4 calls give 0.75.
    // Unlike the text, all names are listed.
    a.push_back({{"name", name}, {"calls", n}, {"share", calls ? Round3(double(n) / double(calls)) : 0.0}});
  }
  return a;
}

nlohmann::ordered_json Groups(const analytics::StatsByName& m) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& [name, s] : m) {
    nlohmann::ordered_json j;
    j["name"] = name;
    // Adds the figures beside the name in the same object, with no nested level.
    j.update(Figures(s));
    a.push_back(std::move(j));
  }
  return a;
}

// The families arrive already sorted; the sort name is only written into the output, so it has to
// be the one the list was sorted by.
void PrintJson(const Run& run, const std::vector<const ProfileFamily*>& fams, size_t top, const std::string& by) {
  const Profile& p = run.profile;
  const ProfileStats& all = p.Totals();
  const double span = SpanSeconds(p);
  nlohmann::ordered_json j;
  j["file"] = run.file;
  j["first_us"] = p.First().count() / 1000;
  j["last_us"] = p.Last().count() / 1000;
  j["span_s"] = Round3(span);
  j["packets"] = run.packets;
  j["connections"] = run.connections;
  j["encrypted_connections"] = run.blind.Get("connections.encrypted");
  j["statements"] = all.calls;
  // Counts all families, so a reader can tell when the list below was shortened by the limit.
  j["families_count"] = fams.size();
  j["total_us"] = all.totalUs;
  j["first_byte_total_us"] = all.firstByteUs;
  j["statements_per_second"] = span > 0 ? Round3(double(all.calls) / span) : 0.0;
  nlohmann::ordered_json blind;
  // Every counter is passed on under its own name, so a new one appears here without a change; the
  // text report picks its counters by name.
  for (const auto& [name, value] : run.blind.named) blind[name] = value;
  blind["unknown_prepared_statements"] = p.UnknownPrepared();
  blind["dropped_packets"] = run.blind.droppedPackets;
  j["blind_spots"] = std::move(blind);
  j["sort"] = by;
  j["totals"] = Figures(all);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (size_t i = 0; i < std::min(top, fams.size()); i++) {
    const ProfileFamily& f = *fams[i];
    nlohmann::ordered_json o;
    o["rank"] = i + 1;
    o["query_id"] = fmt::format("{:016x}", f.queryId);
    o["action"] = f.action;
    o["verb"] = f.verb;
    o["digest"] = f.digest;
    o["share"] = all.totalUs ? Round3(double(f.stats.totalUs) / double(all.totalUs)) : 0.0;
    o.update(Figures(f.stats));
    // Created as an object so that a family without errors prints {} and not null. The codes
    // become strings because JSON keys must be strings.
    nlohmann::ordered_json codes = nlohmann::ordered_json::object();
    for (const auto& [code, n] : f.errorCodes) codes[std::to_string(code)] = n;
    o["error_codes"] = std::move(codes);
    o["users"] = Shares(f.users, f.stats.calls);
    o["databases"] = Shares(f.databases, f.stats.calls);
    o["clients"] = Shares(f.clients, f.stats.calls);
    o["slowest_us"] = f.slowestUs;
    o["slowest_text"] = f.slowestText;
    o["slowest_text_cut"] = f.slowestTextCut;
    list.push_back(std::move(o));
  }
  j["families"] = std::move(list);
  // These groups come from the whole profile, so the limit on families does not touch them.
  j["verbs"] = Groups(p.Verbs());
  j["users"] = Groups(p.Users());
  j["databases"] = Groups(p.Databases());
  j["clients"] = Groups(p.Clients());
  // Bytes that are not UTF-8, as binary values in a statement may be, are replaced; the default
  // handler would throw and the report would be lost.
  const std::string s = j.dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::printf("%s\n", s.c_str());
}

}  // namespace

int ProfileMode(const std::vector<std::string>& args) {
  const ParsedArgs parsed = ParseArgs(args, {"--binding", "--capture-mode", "--top", "--sort", "--format", "--width"});
  const CaptureArgs cap = CaptureArgsFrom(parsed, "profile");
  // The options are checked before the capture is opened, so a wrong value fails at once and not
  // after a long run.
  const std::string by = parsed.values.contains("--sort") ? parsed.values.at("--sort") : "time";
  if (by != "time" && by != "calls" && by != "p99" && by != "errors" && by != "rows") {
    throw UsageError{"--sort takes time, calls, p99, errors or rows"};
  }
  const std::string format = parsed.values.contains("--format") ? parsed.values.at("--format") : "text";
  if (format != "text" && format != "json") throw UsageError{"--format takes text or json"};
  // json lists every family unless told otherwise; the text report the ten heaviest.
  const size_t top = PositiveArg(parsed, "--top", format == "json" ? SIZE_MAX : 10);
  size_t width = 200;
  // COLUMNS counts only above 40; text that is not a number reads as 0 and is passed over. --width
  // overrides it and may be smaller.
  if (const char* cols = std::getenv("COLUMNS"); cols && std::atoi(cols) > 40) width = size_t(std::atoi(cols));
  width = PositiveArg(parsed, "--width", width);

  log::SetLevel(std::getenv("QM_DEBUG") ? log::kDebug : log::kWarn);
  mysql::settings().CaptureQueryFulltext = true;
  mysql::settings().DeferDigests = true;  // digested below, beside the capture thread
  auto events = std::make_shared<mysql::QueryEventQueue>(1024);
  ReportGaps();
  auto made = tcp::TcpConnectionSniffer::NewTcpDumpSniffer(cap.file, cap.binding, true, true, 0, nullptr,
                                                           mysql::MySQLHandlerFactory(events));
  if (!made.Ok()) throw UsageError{made.Err().Message()};
  auto sniffer = *made;
  sniffer->SetSyncMode(cap.mode);
  Run run;
  // Told from the capture's threads.
  std::atomic<uint64_t> opened{0};
  // Set before the run so that no opening is missed. Relaxed order is enough for a plain count
  // that is read only after the run.
  sniffer->ConnectionEvent = [&opened](tcp::ConnectionState e) {
    if (e == tcp::kConnOpened) opened.fetch_add(1, std::memory_order_relaxed);
  };
  run.file = cap.file;
  // Until the join, this thread alone touches run.profile; the main thread must leave it alone.
  std::thread consumer([&] {
    // Events are taken in blocks, one lock and at most one wake-up per block rather than per event.
    std::vector<mysql::QueryEventPtr> block;
    block.reserve(256);
    // A result of 0 ends the loop, which relies on the queue being closed after the run.
    while (events->ReceiveMany(block, 256) > 0) {
      for (const mysql::QueryEventPtr& ev : block) {
        // Digesting was deferred by the setting above, so it has to happen before the profile
        // files the event under its family.
        mysql::FinishDigest(*ev);
        run.profile.Add(*ev);
      }
      // Drops this block's pointers but keeps the reserved room for the next one.
      block.clear();
    }
  });
  sniffer->Run(65536);
  // The order matters: the run has to be over before the queue closes, and the consumer has to be
  // joined before the profile is read.
  events->Close();
  consumer.join();
  run.connections = opened.load();
  // The capture's own count of the frames it passed on (kept when its handle closed).
  if (const auto last = sniffer->FinalPacketStats()) run.packets = last->Captured;
  // Read before the report is printed, since both formats show these counts.
  run.blind = ReadBlindSpots(*sniffer);

  const std::vector<const ProfileFamily*> fams = Sorted(run.profile, by);
  if (format == "json") {
    PrintJson(run, fams, top, by);
  } else {
    PrintText(run, fams, top, width);
  }
  std::fflush(stdout);
  PrintBlindSpots();
  return 0;
}

}  // namespace qm::decode
