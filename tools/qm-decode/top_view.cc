/*
 * Turns the figures of a Model and one of its Views into plain text lines no wider than the
 * caller's width. HeaderLines reads the last closed second and the totals since the start straight
 * from the Model, while TableRow and DetailLines take their rates and load shares from the View's
 * span. TableHead and TableRow share the same width tests and column sizes, so a change to one
 * must be made in the other. The functions keep no state between calls, and control characters in
 * digests and statements shown in the details become blanks in Wrap.
 */
#include "qm-decode/top_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "qm-decode/figures.h"

namespace qm::decode::top {

namespace {

using analytics::ProfileStats;

// The fraction of a second is dropped by the integer division, so 1,999,999,999 ns shows as second
// 1.
std::string UtcClock(std::chrono::nanoseconds t) {
  const time_t secs = static_cast<time_t>(t.count() / 1000000000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// A view taken before the first second is closed spans 0 seconds; its rates then read 0 instead of
// infinity or NaN.
double PerSecond(double n, double seconds) { return seconds > 0 ? n / seconds : 0; }

// Narrow terminals leave out the family id and action columns (the details show them), and narrower ones
// the count of calls beside the rate.
bool Compact(size_t width) { return width < 120; }
// Anything Narrow is also Compact: at 110 columns the id and action go, at 90 the calls go too.
bool Narrow(size_t width) { return width < 100; }

// Negative marks a figure that is not known and shows as a dash, which keeps it apart from a
// measured 0.
std::string Signed(int64_t v) { return v < 0 ? "-" : Thousands(uint64_t(v)); }

// Indexed by decade in DetailLines. If kDecades grew without a new label here, the last entries
// would be null pointers.
const char* const kDecadeLabels[analytics::kDecades] = {"1 µs",  "10 µs",  "100 µs", "1 ms",
                                                        "10 ms", "100 ms", "1 s",    "10 s+"};

}  // namespace

std::vector<std::string> HeaderLines(const Model& m, const View& v, const Context& c, size_t width) {
  std::vector<std::string> out;
  const Health& h = m.LastHealth();
  const ProfileStats& last = m.LastSecond();
  const ProfileStats& all = m.TotalsSinceStart();
  // The end of the capture takes precedence: a view both ended and paused shows only the end mark.
  out.push_back(fmt::format("qm-decode top  {} UTC  {}  {}  sort: {}{}", UtcClock(c.clock), c.source,
                            v.sinceStart ? "since start" : fmt::format("last {} s", kWindowSeconds), SortName(c.sort),
                            c.ended    ? "  [end of capture]"
                            : c.paused ? "  [paused]"
                                       : ""));
  out.push_back(
      fmt::format("capture      {} packets/s, {} dropped/s by the kernel, {} connections open, {} encrypted, "
                  "{} blind spots",
                  Signed(h.packets), Signed(h.dropped), Thousands(h.openConnections), Thousands(h.encryptedConnections),
                  Thousands(h.blindSpots)));
  // The last second's summed response time divided by one second is the mean number of statements
  // running at once: 2,500,000 µs gives 2.50.
  out.push_back(fmt::format("statements   {}/s, response time {}/s: {} busy connections", Thousands(last.calls),
                            Time(double(last.totalUs)), fmt::format("{:.2f}", double(last.totalUs) / 1e6)));
  out.push_back(fmt::format("since start  {} statements over {} s, response time {} ({} µs)", Thousands(all.calls),
                            Thousands(m.SecondsClosed()), Time(double(all.totalUs)), Thousands(all.totalUs)));
  for (auto& l : out) l = OneLine(l, width);
  return out;
}

std::string TableHead(size_t width) {
  std::string s = Right("#", 3) + " ";
  if (!Compact(width)) s += Left("Family", 16) + " " + Left("Action", 7) + " ";
  s += Right("Load", 7) + " " + Right("Calls/s", 9) + " ";
  if (!Narrow(width)) s += Right("Calls", 9) + " ";
  s += fmt::format("{} {} {} {} {} Verb    Digest", Right("Mean", 8), Right("p95", 8), Right("p99", 8),
                   Right("Errors/s", 8), Right("Rows/s", 9));
  return OneLine(s, width);
}

// Load is the family's share of the span's total response time, not of its calls: 300 µs out of
// 1,200 µs is 25%, however few calls made it up.
std::string TableRow(const View& v, size_t rank, const Family& f, size_t width) {
  const analytics::ProfileFamily& pf = f.figures;
  const ProfileStats& s = pf.stats;
  std::string row = Right(std::to_string(rank), 3) + " ";
  // Sixteen zero-padded hex digits fill exactly the 16 columns that TableHead gives to Family.
  if (!Compact(width)) row += fmt::format("{:016x} {} ", pf.queryId, Left(pf.action, 7));
  row += Right(Percent(double(s.totalUs), double(v.totals.totalUs)), 7) + " " +
         Right(Rate(PerSecond(double(s.calls), v.seconds)), 9) + " ";
  if (!Narrow(width)) row += Right(Thousands(s.calls), 9) + " ";
  row += fmt::format("{} {} {} {} {} ", Right(Time(s.complete.Mean()), 8), Right(Time(s.complete.Quantile(0.95)), 8),
                     Right(Time(s.complete.Quantile(0.99)), 8), Right(Rate(PerSecond(double(s.errors), v.seconds)), 8),
                     Right(Rate(PerSecond(double(s.rowsSent + s.rowsAffected), v.seconds)), 9));
  // The verb and digest take what is left; a terminal too narrow even for the figures cuts the row.
  return OneLine(row + Left(pf.verb, 7) + " " + pf.digest, width);
}

// Breaks by column count, not at words, counting each UTF-8 character as one column. A line is
// pushed only when a further character needs room, so text of exactly width characters stays on
// one line, and empty text gives no lines.
std::vector<std::string> Wrap(std::string_view text, size_t width, size_t maxLines) {
  std::vector<std::string> out;
  if (width == 0 || maxLines == 0) return out;
  std::string line;
  size_t cols = 0;
  for (size_t i = 0; i < text.size(); i++) {
    const unsigned char ch = static_cast<unsigned char>(text[i]);
    // UTF-8 continuation bytes have the form 10xxxxxx. In "µ" (C2 B5), C2 starts a character and
    // B5 does not, so a break never falls between them.
    const bool starts = (ch & 0xC0) != 0x80;
    if (starts && cols == width) {
      out.push_back(line);
      line.clear();
      cols = 0;
      // Reached only with another character in hand: at width 4 and maxLines 2, eight characters
      // come back unmarked and a ninth brings the ellipsis.
      if (out.size() == maxLines) {
        // Show that the text goes on: the last character of the last line makes room for an ellipsis.
        out.back() = OneLine(out.back() + "  ", width);
        return out;
      }
    }
    if (starts) cols++;
    // A tab or newline becomes one blank, which keeps the count in cols true to what is drawn.
    line += ch < 0x20 || ch == 0x7F ? ' ' : static_cast<char>(ch);
  }
  if (!line.empty()) out.push_back(line);
  return out;
}

std::vector<std::string> DetailLines(const View& v, size_t rank, const Family& f, size_t width) {
  const analytics::ProfileFamily& pf = f.figures;
  const ProfileStats& s = pf.stats;
  std::vector<std::string> out;
  auto add = [&](const std::string& l) { out.push_back(OneLine(l, width)); };
  add(fmt::format("#{} {} {:016x} {}: {} of the load {}", rank, pf.action, pf.queryId, pf.verb,
                  Percent(double(s.totalUs), double(v.totals.totalUs)),
                  v.sinceStart ? "since start" : fmt::format("in the last {} s", kWindowSeconds)));
  // The indent takes 4 columns. Widths are unsigned, so without the fallback to 1 a width below 4
  // would wrap round to a huge value.
  for (const auto& l : Wrap(pf.digest, width > 4 ? width - 4 : 1, 3)) add("    " + l);
  add(fmt::format("    calls {}/s ({}), mean {}, p50 {}, p95 {}, p99 {}, max {}",
                  Rate(PerSecond(double(s.calls), v.seconds)), Thousands(s.calls), Time(s.complete.Mean()),
                  Time(s.complete.Quantile(0.5)), Time(s.complete.Quantile(0.95)), Time(s.complete.Quantile(0.99)),
                  Time(s.complete.Max())));
  add(fmt::format("    errors {}/s, warnings {}, rows sent {}, rows affected {}, no index used {}",
                  Rate(PerSecond(double(s.errors), v.seconds)), Thousands(s.warnings), Thousands(s.rowsSent),
                  Thousands(s.rowsAffected), Thousands(s.noIndex)));
  auto shares = [&](const char* label, const analytics::ShareCounter& c) { add(ShareLine(label, c, s.calls)); };
  shares("users", pf.users);
  shares("databases", pf.databases);
  shares("clients", pf.clients);
  std::string codes = "    error codes ";
  if (pf.errorCodes.empty()) codes += "none";
  bool first = true;
  for (const auto& [code, n] : pf.errorCodes) {
    codes += fmt::format("{}{} ×{}", first ? "" : ", ", code, Thousands(n));
    first = false;
  }
  add(codes);
  add("    time to the last byte of the answer");
  // Stays 0 when no decade holds a call, which the bar computation below must test before
  // dividing.
  const uint64_t most = *std::max_element(s.decades.begin(), s.decades.end());
  // Thirty columns are kept for indent, label, gaps and count: width 50 leaves 20 for the bar, and
  // from 70 on it stays at 40.
  const size_t barRoom = width > 30 ? std::min<size_t>(40, width - 30) : 1;
  for (int d = 0; d < analytics::kDecades; d++) {
    const uint64_t n = s.decades[size_t(d)];
    // Bars scale to the fullest decade: with 40 columns and a peak of 1,000 calls, 250 calls draw
    // 10 marks. Five calls round to 0 and are raised to 1 below, so a rare slow decade stays
    // visible.
    size_t bar = most ? static_cast<size_t>(std::llround(double(barRoom) * double(n) / double(most))) : 0;
    if (n && bar == 0) bar = 1;
    // Since n never exceeds most, bar never exceeds barRoom and the padding cannot underflow. The
    // padding lines up the counts; an empty decade keeps its label so that the scale has no holes.
    add(n ? fmt::format("    {} {}{} {}", Right(kDecadeLabels[d], 8), std::string(bar, '#'),
                        std::string(barRoom - bar, ' '), Thousands(n))
          : fmt::format("    {}", Right(kDecadeLabels[d], 8)));
  }
  const std::string text = pf.slowestText.empty() ? "(text not captured)" : pf.slowestText;
  add(fmt::format("    slowest recent statement, {}:", Time(double(pf.slowestUs))));
  for (const auto& l : Wrap(text, width > 6 ? width - 6 : 1, 6)) add("      " + l);
  return out;
}

}  // namespace qm::decode::top
