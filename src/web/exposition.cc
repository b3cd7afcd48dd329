/*
 * Turns a snapshot of statement totals and the agent's own figures into the text of the metrics
 * page. BuildPage collects both into families of labelled series, and RenderText writes these out
 * as OpenMetrics or as plain Prometheus text. Negotiate chooses a format from a scraper's Accept
 * header, and ContentType gives the matching header for the answer. Histogram series point into
 * the snapshot instead of copying it, so the snapshot has to outlive the Page.
 */
#include "web/exposition.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <optional>

#include "web/model.h"

namespace qm::web {

namespace {

using analytics::StatementTotals;
using analytics::StoreSnapshot;

std::string Name(std::string_view suffix) { return std::string(kMetricPrefix) + std::string(suffix); }

Series One(double v) { return Series{{}, v, nullptr}; }
Series Labelled(const char* label, std::string value, double v) {
  return Series{{{label, std::move(value)}}, v, nullptr};
}

// Fills one family per measure, with one series per statement family, and multiplies statement
// figures by the page's scale on the way in. Histograms are the exception: they are scaled when
// written.
void AddStatementFamilies(Page& page, const StoreSnapshot& store) {
  const double k = page.scale;
  auto familyLabels = [](const StoreSnapshot::Family& f) {
    return std::vector<std::pair<const char*, std::string>>{
        {"digest", f.digest}, {"action", f.action}, {"verb", f.verb}};
  };
  Family duration{Name("statement_duration_seconds"),
                  Type::Histogram,
                  "Time from a statement's request to the last byte of its answer.",
                  {}};
  Family firstByte{Name("statement_first_byte_seconds"),
                   Type::Counter,
                   "Summed time from a statement's request to the first byte of its answer.",
                   {}};
  Family errors{Name("statement_errors"), Type::Counter, "Statements that ended in an error, per error code.", {}};
  Family warnings{Name("statement_warnings"), Type::Counter, "Warnings raised by statements.", {}};
  Family rowsSent{Name("statement_rows_sent"), Type::Counter, "Result-set rows sent by the server.", {}};
  Family rowsAffected{Name("statement_rows_affected"), Type::Counter, "Rows changed by statements.", {}};
  Family noIndex{Name("statement_no_index_used"), Type::Counter, "Statements the server ran without an index.", {}};
  Family noGoodIndex{
      Name("statement_no_good_index_used"), Type::Counter, "Statements for which the server found no good index.", {}};
  for (const auto& f : store.families) {
    const auto labels = familyLabels(f);
    const StatementTotals& t = f.totals;
    // The 0 is never written: RenderText hands a histogram series to WriteHistogram, which reads
    // the totals through this pointer and applies the scale itself. Scaling here as well would
    // count it twice.
    duration.series.push_back({labels, 0, &t});
    firstByte.series.push_back({labels, t.firstByteSeconds * k, nullptr});
    // One series per error code, each with its own copy of the labels; a statement family without
    // errors adds none.
    for (const auto& [code, n] : t.errors) {
      auto l = labels;
      l.emplace_back("code", code);
      errors.series.push_back({std::move(l), double(n) * k, nullptr});
    }
    warnings.series.push_back({labels, double(t.warnings) * k, nullptr});
    rowsSent.series.push_back({labels, double(t.rowsSent) * k, nullptr});
    rowsAffected.series.push_back({labels, double(t.rowsAffected) * k, nullptr});
    noIndex.series.push_back({labels, double(t.noIndexUsed) * k, nullptr});
    noGoodIndex.series.push_back({labels, double(t.noGoodIndexUsed) * k, nullptr});
  }
  // Carries the long statement text once per digest entry, so the other series need only the short
  // digest label to be joined with it. The value is a constant 1, not a count, and is therefore
  // not scaled.
  Family info{Name("digest"), Type::Info, "The normalised text of each exported statement family.", {}};
  for (const auto& d : store.digests) {
    info.series.push_back({{{"digest", d.digest}, {"verb", d.verb}, {"digest_text", d.text}}, 1, nullptr});
  }
  // This list sets the order on the page. The families are moved from, so they must not be used
  // after the loop. One without series is still added and still gets its HELP and TYPE lines.
  for (Family* f :
       {&duration, &firstByte, &errors, &warnings, &rowsSent, &rowsAffected, &noIndex, &noGoodIndex, &info}) {
    page.families.push_back(std::move(*f));
  }

  // Adds a pair of counters for one way of splitting the statements: "user" gives user_statements
  // and user_statement_seconds. A breakdown that is switched off leaves out both families, rather
  // than showing them empty.
  auto breakdown = [&](bool enabled, const std::vector<StoreSnapshot::Named>& items, const char* what,
                       const char* label, const char* helpCount, const char* helpSeconds) {
    if (!enabled) return;
    Family count{Name(fmt::format("{}_statements", what)), Type::Counter, helpCount, {}};
    Family seconds{Name(fmt::format("{}_statement_seconds", what)), Type::Counter, helpSeconds, {}};
    for (const auto& n : items) {
      count.series.push_back(Labelled(label, n.name, double(n.totals.count) * k));
      seconds.series.push_back(Labelled(label, n.name, n.totals.seconds * k));
    }
    page.families.push_back(std::move(count));
    page.families.push_back(std::move(seconds));
  };
  breakdown(store.users_enabled, store.users, "user", "user", "Statements per user.",
            "Summed time to the last byte of statements, per user.");
  breakdown(store.schemas_enabled, store.schemas, "schema", "schema", "Statements per default schema.",
            "Summed time to the last byte of statements, per default schema.");
  breakdown(store.clients_enabled, store.clients, "client", "client_host", "Statements per client host.",
            "Summed time to the last byte of statements, per client host.");
  // Counts statement families, not statements, so the scale does not apply.
  page.families.push_back({Name("statement_families_waiting"),
                           Type::Gauge,
                           "Statement families counted under digest=\"other\" while tracked for export.",
                           {One(double(store.tracked))}});
}

// These figures are the agent's own counts and are written as they stand, without the statement
// scale.
void AddAgentFamilies(Page& page, const AgentFigures& a) {
  Family received{Name("capture_packets_received"), Type::Counter, "Packets the capture library received.", {}};
  Family captured{Name("capture_packets"), Type::Counter, "Packets captured, per device.", {}};
  Family kernel{Name("capture_kernel_drops"),
                Type::Counter,
                "Packets the kernel dropped for lack of buffer space, per device.",
                {}};
  Family iface{
      Name("capture_interface_drops"), Type::Counter, "Packets the network interface dropped, per device.", {}};
  for (const auto& d : a.devices) {
    received.series.push_back(Labelled("device", d.name, double(d.received)));
    captured.series.push_back(Labelled("device", d.name, double(d.captured)));
    kernel.series.push_back(Labelled("device", d.name, double(d.kernelDrops)));
    iface.series.push_back(Labelled("device", d.name, double(d.interfaceDrops)));
  }
  for (Family* f : {&received, &captured, &kernel, &iface}) page.families.push_back(std::move(*f));

  // Keeps the gauge from falling below zero: 5 opened, 4 closed and 2 evicted gives 0, while 9, 4
  // and 2 gives 3.
  const double open = a.connectionsOpened >= a.connectionsClosed + a.connectionsEvicted
                          ? double(a.connectionsOpened - a.connectionsClosed - a.connectionsEvicted)
                          : 0;
  page.families.push_back({Name("connections_open"), Type::Gauge, "Connections tracked now.", {One(open)}});
  page.families.push_back(
      {Name("connections_opened"), Type::Counter, "Connections seen opening.", {One(double(a.connectionsOpened))}});
  page.families.push_back({Name("connections_evicted"),
                           Type::Counter,
                           "Connections dropped from the tracking table while still open (idle or table full).",
                           {One(double(a.connectionsEvicted))}});

  // Blind spots: "events_dropped.<consumer>" become one family with a consumer label, the others one family
  // each, the dots made underscores.
  Family dropped{Name("events_dropped"),
                 Type::Counter,
                 "Query events a consumer lost because its queue was full, per consumer.",
                 {}};
  for (const auto& b : a.blindSpots) {
    constexpr std::string_view kDropped = "events_dropped.";
    if (b.name.starts_with(kDropped)) {
      // Collected over the whole loop and added once after it, because a family's samples have to
      // stand together under a single HELP and TYPE.
      dropped.series.push_back(Labelled("consumer", b.name.substr(kDropped.size()), double(b.value)));
      continue;
    }
    std::string suffix = b.name;
    // Dots are not valid in a classic metric name. Names have to stay distinct after this step:
    // "a.b" and "a_b" would both become "a_b" and produce the same family twice.
    std::replace(suffix.begin(), suffix.end(), '.', '_');
    page.families.push_back({Name(suffix),
                             Type::Counter,
                             "What the agent could not see or had to give up (see the README).",
                             {One(double(b.value))}});
  }
  page.families.push_back(std::move(dropped));
  page.families.push_back({Name("aggregator_send_failures"),
                           Type::Counter,
                           "Sends to the aggregator that failed.",
                           {One(double(a.aggregatorSendFailures))}});
  page.families.push_back({Name("api_request_failures"),
                           Type::Counter,
                           "Requests to the API that failed.",
                           {One(double(a.apiRequestFailures))}});

  if (a.process) {
    const platform::ProcessUsage& p = *a.process;
    // The process families go without the Name prefix because these are the standard names
    // Prometheus client libraries use, which common dashboards look for.
    page.families.push_back({"process_cpu_seconds",
                             Type::Counter,
                             "Total user and system CPU time spent in seconds.",
                             {One(p.cpuSeconds)}});
    page.families.push_back(
        {"process_resident_memory_bytes", Type::Gauge, "Resident memory size in bytes.", {One(p.residentBytes)}});
    page.families.push_back(
        {"process_virtual_memory_bytes", Type::Gauge, "Virtual memory size in bytes.", {One(p.virtualBytes)}});
    page.families.push_back({"process_start_time_seconds",
                             Type::Gauge,
                             "Start time of the process since unix epoch in seconds.",
                             {One(p.startTimeSeconds)}});
    page.families.push_back({"process_open_fds", Type::Gauge, "Number of open file descriptors.", {One(p.openFds)}});
    page.families.push_back(
        {"process_max_fds", Type::Gauge, "Maximum number of open file descriptors.", {One(p.maxFds)}});
  }
}

// Numbers as the text formats write them; OpenMetrics wants bucket bounds with a fractional part.
void Number(std::string& out, double v, bool canonical = false) {
  // The text formats spell these values NaN, +Inf and -Inf, while fmt would write nan and inf.
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else if (v == std::floor(v) && std::fabs(v) < 1e15) {
    // Below 1e15 a whole double is held exactly and fits int64_t, so the cast loses nothing.
    fmt::format_to(std::back_inserter(out), "{}", int64_t(v));
    // A bucket bound of 10 becomes "10.0" here, while 0.5 already has its fraction and takes the
    // other branch.
    if (canonical) out += ".0";
  } else {
    // fmt writes the shortest digits that read back as the same double, so 0.1 stays "0.1".
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// Works in one pass over the input, so a backslash it adds is not escaped again. A raw newline
// would split a sample or HELP line in two. The quote flag is set for label values, where a bare
// quote would end the value early.
void Escaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
}

// Writes the series' labels and then the optional extra one, which the histogram uses for its
// bound; with neither, no braces appear. The extra value is not escaped, so callers may pass only
// text that needs none, such as "0.5" or "+Inf".
void Labels(std::string& out, const Series& s, std::string_view extraName = {}, std::string_view extraValue = {}) {
  if (s.labels.empty() && extraName.empty()) return;
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : s.labels) {
    if (!first) out.push_back(',');
    first = false;
    out += name;
    out += "=\"";
    Escaped(out, value, true);
    out.push_back('"');
  }
  if (!extraName.empty()) {
    if (!first) out.push_back(',');
    out += extraName;
    out += "=\"";
    out += extraValue;
    out.push_back('"');
  }
  out.push_back('}');
}

// Writes one sample, such as x_bucket{le="0.5"} 3, without a timestamp, so the scraper records its
// own scrape time.
void Line(std::string& out, std::string_view name, std::string_view suffix, const Series& s, double v,
          std::string_view extraName = {}, std::string_view extraValue = {}) {
  out += name;
  out += suffix;
  Labels(out, s, extraName, extraValue);
  out.push_back(' ');
  Number(out, v);
  out.push_back('\n');
}

// The stored buckets each hold only their own count, while the format wants running sums. Counts
// of 3, 2 and 1 for two bounds plus overflow, at scale 10, come out as 30, 50 and 60. The scale
// multiplies numbers of statements and their summed time, not the bounds.
void WriteHistogram(std::string& out, const Family& f, const Series& s, double scale, bool om) {
  const StatementTotals& t = *s.histogram;
  uint64_t cumulative = 0;
  std::string le;
  for (size_t i = 0; i < analytics::kClassicBounds.size(); i++) {
    cumulative += t.classic[i];
    // Number appends, so the reused buffer has to be emptied for each bound.
    le.clear();
    Number(le, analytics::kClassicBounds[i], om);
    Line(out, f.name, "_bucket", s, double(cumulative) * scale, "le", le);
  }
  // The last entry counts what lies above the highest bound, so classic needs exactly one entry
  // more than kClassicBounds; with equal sizes the last bucket would be added twice.
  cumulative += t.classic.back();
  Line(out, f.name, "_bucket", s, double(cumulative) * scale, "le", "+Inf");
  Line(out, f.name, "_sum", s, t.seconds * scale);
  // Taken from the buckets' own sum, so that _count equals the +Inf bucket, as the format
  // requires.
  Line(out, f.name, "_count", s, double(cumulative) * scale);
}

}  // namespace

Page BuildPage(const StoreSnapshot& store, const AgentFigures& agent) {
  Page page;
  // A scale of 0 is treated as 1, otherwise it would turn the statement figures into zeros.
  page.scale = double(std::max<uint64_t>(store.scale, 1));
  AddStatementFamilies(page, store);
  AddAgentFamilies(page, agent);
  return page;
}

std::string RenderText(const StoreSnapshot& store, const AgentFigures& agent, Format format) {
  const Page page = BuildPage(store, agent);
  const bool om = format == Format::OpenMetrics;
  std::string out;
  out.reserve(256 + store.families.size() * 2048);
  for (const Family& f : page.families) {
    // In the plain format a counter's family is named with its "_total"; in OpenMetrics without it.
    std::string_view suffix = f.type == Type::Counter ? "_total" : f.type == Type::Info ? "_info" : "";
    // Only the HELP and TYPE lines use this name; the samples below carry the suffix in both
    // formats.
    const std::string typeName = om ? f.name : f.name + std::string(suffix);
    // The plain format has no info type, so there the family is declared as a gauge whose value is
    // 1.
    const char* type = f.type == Type::Counter     ? "counter"
                       : f.type == Type::Histogram ? "histogram"
                       : f.type == Type::Info      ? (om ? "info" : "gauge")
                                                   : "gauge";
    out += "# HELP ";
    out += typeName;
    out.push_back(' ');
    Escaped(out, f.help, false);
    out += "\n# TYPE ";
    out += typeName;
    out.push_back(' ');
    out += type;
    out.push_back('\n');
    for (const Series& s : f.series) {
      if (f.type == Type::Histogram) {
        WriteHistogram(out, f, s, page.scale, om);
      } else {
        // No scale is passed here, because these values were scaled when the page was built.
        Line(out, f.name, suffix, s, s.value);
      }
    }
  }
  // OpenMetrics requires this end marker; a parser treats a page without it as cut short.
  if (om) out += "# EOF\n";
  return out;
}

// The format has to be the one the page was rendered in, since the scraper picks its parser by
// this header. A value outside the enum falls back to text.
std::string_view ContentType(Format f) {
  switch (f) {
    case Format::OpenMetrics:
      return kOpenMetricsContentType;
    case Format::Protobuf:
      return kProtobufContentType;
    case Format::Text:
    default:
      return kTextContentType;
  }
}

Format Negotiate(std::string_view accept, bool protobuf) {
  // Each media range: type, parameters, q value. The highest q wins; on equal q the earlier one.
  Format best = Format::Text;
  // Lower than any q accepted below, so the first usable range wins over the default. If none is
  // usable, the text format is returned rather than an error.
  double bestQ = -1;
  size_t start = 0;
  // The last range leaves start at size() + 1, which ends the loop. An empty header makes one
  // round with an empty range, which is skipped.
  while (start <= accept.size()) {
    size_t end = accept.find(',', start);
    if (end == std::string_view::npos) end = accept.size();
    std::string range(accept.substr(start, end - start));
    start = end + 1;
    // Lower case and no spaces make "; Q=0.5" match the ";q=" search below. For the same reason,
    // the names compared with have to be written in lower case.
    std::transform(range.begin(), range.end(), range.begin(), [](unsigned char c) { return std::tolower(c); });
    range.erase(std::remove_if(range.begin(), range.end(), [](unsigned char c) { return std::isspace(c); }),
                range.end());
    if (range.empty()) continue;
    double q = 1;
    if (size_t p = range.find(";q="); p != std::string::npos) {
      // Skips the three characters of ";q=" and reads up to the next character that is not part of
      // a number. Text that is no number gives 0, which rules the range out.
      q = std::atof(range.c_str() + p + 3);
    }
    std::optional<Format> f;
    if (range.starts_with("application/vnd.google.protobuf") &&
        range.find("proto=io.prometheus.client.metricfamily") != std::string::npos &&
        range.find("encoding=delimited") != std::string::npos) {
      // With protobuf switched off, f stays empty and the range is passed over, so another range
      // in the header decides.
      if (protobuf) f = Format::Protobuf;
    } else if (range.starts_with("application/openmetrics-text")) {
      // Version 1.0.0, its draft 0.0.1 (the same text), or none given; later versions are not spoken.
      const size_t v = range.find("version=");
      // The 8 is the length of "version=", and only the five characters after it are compared. A
      // range asking for 2.0.0 leaves f empty and is ignored.
      if (v == std::string::npos || range.compare(v + 8, 5, "1.0.0") == 0 || range.compare(v + 8, 5, "0.0.1") == 0) {
        f = Format::OpenMetrics;
      }
    } else if (range.starts_with("text/plain") || range.starts_with("*/*")) {
      f = Format::Text;
    }
    // A q of 0 means the client refuses that type. For
    // "application/openmetrics-text;q=0.5,text/plain;q=0.4", the first range sets bestQ to 0.5 and
    // the second cannot beat it, so OpenMetrics is chosen.
    if (f && q > 0 && q > bestQ) {
      best = *f;
      bestQ = q;
    }
  }
  return best;
}

}  // namespace qm::web
