/*
 * Checks the text renderings of the metrics page and the choice of format from an Accept header.
 * SmallStore and SomeAgentFigures supply fixed input, RenderText turns it into a page, and
 * Contains looks for exact pieces of it, so the order of the metrics is left open. With
 * QM_PROMTOOL defined, a larger page also goes through that external checker.
 */
#include "web/exposition.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "analytics/events.h"

namespace qm::web {
namespace {

using analytics::StatementStore;
using analytics::testing::Ev;

bool Contains(const std::string& page, const std::string& part) { return page.find(part) != std::string::npos; }

// Both events have digest id 0x1f, verb and action in common, so they fall into one series with
// durations of 100 and 3000 µs. Only the first names a user and an origin, which is why those
// counts are 1. The store ends with this function, and the snapshot is used after it.
analytics::StoreSnapshot SmallStore(uint64_t scale = 1) {
  analytics::StoreSettings settings;
  settings.scale = scale;
  StatementStore store(settings);
  const auto now = StatementStore::Clock::now();
  // The text holds a quote, a backslash and a line break, the three characters that must be
  // escaped in a label value.
  Ev a = Ev(0x1f).verb("select").digest("select \"x\\y\"\nfrom t").user("app").db("shop").origin("10.1.1.1:5");
  a.us(100);
  store.Add(*a, now);
  Ev b = Ev(0x1f).verb("select").error(1146).rows(0, 7);
  b.us(3000);
  store.Add(*b, now);
  return store.Snapshot();
}

AgentFigures SomeAgentFigures() {
  AgentFigures a;
  a.devices.push_back({"lo", 100, 90, 3, 1});
  // 5 opened less 2 closed and 1 evicted leaves the 2 open connections the page must show.
  a.connectionsOpened = 5;
  a.connectionsClosed = 2;
  a.connectionsEvicted = 1;
  // A name after the dot can become a label: events_dropped.metrics is expected as
  // consumer="metrics" on a shared counter, while capture.gap_bytes gets a metric of its own.
  a.blindSpots = {{"capture.gap_bytes", 42}, {"events_dropped.metrics", 7}, {"events_dropped.web", 0}};
  a.process = platform::ProcessUsage{1.5, 4096, 8192, 1700000000, 12, 1024};
  return a;
}

TEST(Exposition, PlainTextFormat) {
  const std::string page = RenderText(SmallStore(), SomeAgentFigures(), Format::Text);
  const std::string labels = R"(digest="000000000000001f",action="query",verb="select")";
  EXPECT_TRUE(Contains(page, "# TYPE qm_mysql_statement_duration_seconds histogram\n"));
  // Cumulative buckets: 100 µs in the first, 3 ms from the 0.005 bucket on.
  EXPECT_TRUE(Contains(page, "qm_mysql_statement_duration_seconds_bucket{" + labels + ",le=\"0.0001\"} 1\n"));
  EXPECT_TRUE(Contains(page, "qm_mysql_statement_duration_seconds_bucket{" + labels + ",le=\"0.0025\"} 1\n"));
  EXPECT_TRUE(Contains(page, "qm_mysql_statement_duration_seconds_bucket{" + labels + ",le=\"0.005\"} 2\n"));
  EXPECT_TRUE(Contains(page, "qm_mysql_statement_duration_seconds_bucket{" + labels + ",le=\"+Inf\"} 2\n"));
  // 100 µs and 3000 µs, in seconds: 0.0001 + 0.003.
  EXPECT_TRUE(Contains(page, "qm_mysql_statement_duration_seconds_sum{" + labels + "} 0.0031\n"));
  EXPECT_TRUE(Contains(page, "qm_mysql_statement_duration_seconds_count{" + labels + "} 2\n"));
  EXPECT_TRUE(Contains(page, "# TYPE qm_mysql_statement_errors_total counter\n"));
  EXPECT_TRUE(Contains(page, "qm_mysql_statement_errors_total{" + labels + ",code=\"1146\"} 1\n"));
  EXPECT_TRUE(Contains(page, "qm_mysql_statement_rows_sent_total{" + labels + "} 7\n"));
  EXPECT_TRUE(Contains(page, "# TYPE qm_mysql_digest_info gauge\n"));
  // In this raw string the backslashes stand for themselves: the single backslash of the digest is
  // doubled on the page, and its line break becomes a backslash and an n.
  EXPECT_TRUE(Contains(
      page,
      R"(qm_mysql_digest_info{digest="000000000000001f",verb="select",digest_text="select \"x\\y\"\nfrom t"} 1)"));
  EXPECT_TRUE(Contains(page, "qm_mysql_user_statements_total{user=\"app\"} 1\n"));
  // The origin's port 5 is dropped, so connections from one host share a series.
  EXPECT_TRUE(Contains(page, "qm_mysql_client_statements_total{client_host=\"10.1.1.1\"} 1\n"));
  EXPECT_TRUE(Contains(page, "qm_mysql_capture_kernel_drops_total{device=\"lo\"} 3\n"));
  EXPECT_TRUE(Contains(page, "qm_mysql_connections_open 2\n"));
  EXPECT_TRUE(Contains(page, "qm_mysql_capture_gap_bytes_total 42\n"));
  EXPECT_TRUE(Contains(page, "qm_mysql_events_dropped_total{consumer=\"metrics\"} 7\n"));
  EXPECT_TRUE(Contains(page, "process_cpu_seconds_total 1.5\n"));
  EXPECT_TRUE(Contains(page, "process_start_time_seconds 1700000000\n"));
  EXPECT_FALSE(Contains(page, "# EOF"));
}

TEST(Exposition, OpenMetricsFormat) {
  const std::string page = RenderText(SmallStore(), SomeAgentFigures(), Format::OpenMetrics);
  // OpenMetrics declares a family without the _total or _info suffix, while its samples keep it.
  EXPECT_TRUE(Contains(page, "# TYPE qm_mysql_statement_errors counter\n"));
  EXPECT_TRUE(Contains(page, "# TYPE qm_mysql_digest info\n"));
  EXPECT_TRUE(Contains(page, "qm_mysql_digest_info{"));
  // Whole-number bounds are written with a decimal part in this format.
  EXPECT_TRUE(Contains(page, ",le=\"1.0\"} 2\n"));
  EXPECT_TRUE(Contains(page, "# TYPE process_cpu_seconds counter\n"));
  EXPECT_TRUE(page.ends_with("\n# EOF\n"));
}

TEST(Exposition, SubsampledCountsAreScaled) {
  const std::string page = RenderText(SmallStore(8), {}, Format::Text);
  EXPECT_TRUE(Contains(
      page, R"(qm_mysql_statement_duration_seconds_count{digest="000000000000001f",action="query",verb="select"} 16)"));
  // One statement of this user times the scale of 8; the two statements of the digest give 16
  // above.
  EXPECT_TRUE(Contains(page, "qm_mysql_user_statements_total{user=\"app\"} 8\n"));
}

TEST(Exposition, NegotiatesTheFormat) {
  // The highest q wins wherever it stands in the header, and a missing q counts as 1. An
  // OpenMetrics version of 2.0.0 is not taken up and falls back to text.
  const struct {
    const char* accept;
    Format want;
  } cases[] = {
      {"", Format::Text},
      {"*/*", Format::Text},
      {"text/plain;version=0.0.4;q=0.5,*/*;q=0.1", Format::Text},
      {"application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5", Format::OpenMetrics},
      {"application/openmetrics-text; version=0.0.1,text/plain;version=0.0.4;q=0.5", Format::OpenMetrics},
      {"application/openmetrics-text;version=2.0.0", Format::Text},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.7,"
       "text/plain;version=0.0.4;q=0.3,*/*;q=0.1",
       Format::Protobuf},
      {"text/plain;q=0.9,application/openmetrics-text;version=1.0.0;q=1", Format::OpenMetrics},
  };
  for (const auto& c : cases) EXPECT_EQ(Negotiate(c.accept), c.want) << c.accept;
  // Entry 6 is the protobuf one, so new cases belong after it. With false passed, protobuf is
  // ruled out and text at q=0.3 is chosen.
  EXPECT_EQ(Negotiate(cases[6].accept, false), Format::Text);
}

#ifdef QM_PROMTOOL
// The exposition checker of the monitoring server reports nothing on a page with every kind of series, many
// families and awkward label values.
TEST(Exposition, PromtoolFindsNothingToReport) {
  analytics::StoreSettings settings;
  // 30 different digests against a limit of 20 render the page with the limit exceeded.
  settings.maxDigests = 20;
  StatementStore store(settings);
  const auto now = StatementStore::Clock::now();
  for (uint64_t id = 1; id <= 30; id++) {
    // Unsigned multiplication wraps, and an odd factor keeps the 30 ids distinct.
    Ev e = Ev(id * 0x9e3779b97f4a7c15ULL, id % 3 ? "query" : "execute")
               .verb(id % 2 ? "select" : "update")
               .digest("select \xff \"odd\" \\ text\nnext line")
               .user("u" + std::to_string(id % 4))
               .db("db")
               .origin("10.0.0.1:1");
    e.us(int64_t(id * 37));
    if (id % 5 == 0) e.error(1064);
    store.Add(*e, now);
  }
  const std::string page = RenderText(store.Snapshot(), SomeAgentFigures(), Format::Text);
  // mkstemp writes the chosen name into this array, so it cannot be a string literal.
  char path[] = "/tmp/qm-exposition-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The temporary stream is closed at the end of this statement, so the whole page is on disk
  // before the checker reads it.
  std::ofstream(path) << page;
  const std::string out = std::string(path) + ".out";
  const int rc = std::system((std::string(QM_PROMTOOL) + " check metrics < " + path + " > " + out + " 2>&1").c_str());
  std::ifstream in(out);
  // The extra parentheses keep this from being read as a function declaration.
  const std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path);
  std::remove(out.c_str());
  EXPECT_EQ(rc, 0) << report;
  // A remark that leaves the exit status at 0 still fails the test.
  EXPECT_EQ(report, "");
}
#endif

}  // namespace
}  // namespace qm::web
