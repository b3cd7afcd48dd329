// The figures and text of qm-decode top: seconds merged into the window and the totals since the start give
// what one profile of the same events gives; the window forgets old seconds; sort keys; every line fits the
// width it is drawn at.
#include <gtest/gtest.h>

#include "qm-decode/figures.h"
#include "qm-decode/top_model.h"
#include "qm-decode/top_view.h"

namespace qm::decode::top {
namespace {

// The digest is the same for every id, while the text carries completeUs, so a test can tell which
// event a family kept as its slowest. The duration is half of completeUs, which keeps the two
// times distinct.
mysql::QueryEvent Event(uint64_t id, const char* action, int64_t completeUs, const char* user, uint16_t error = 0) {
  mysql::QueryEvent e;
  e.query = id;
  e.action = action;
  e.verb = "select";
  e.digest = "select * from t where id = ? and name like ? order by created desc";
  e.text = "SELECT /* " + std::to_string(completeUs) + " */ * FROM t WHERE id = 1";
  e.origin = "10.0.0.5:4000";
  e.user = user;
  e.database = "shop";
  e.errors = error;
  e.timestamp = std::chrono::seconds(100);
  e.duration = std::chrono::microseconds(completeUs / 2);
  e.complete = std::chrono::microseconds(completeUs);
  return e;
}

// Looks a family up by id and by the single letter its key holds for the action: 'e' finds events
// made with "execute". Returns null when the view lists no such family, so callers assert before
// using it.
const Family* Find(const View& v, uint64_t id, char action) {
  for (const Family* f : v.families) {
    if (f->key.id == id && f->key.action == action) return f;
  }
  return nullptr;
}

TEST(TopModelTest, SecondsMergedGiveWhatOneProfileOfAllEventsGives) {
  Model m;
  analytics::Profile whole;
  uint64_t n = 0;
  for (int second = 0; second < 4; second++) {
    // n runs from 0 to 199 across the four seconds. Every 17th event gains 50000 us, and the
    // slowest is n = 170: 170 * 37 % 900 = 890, plus 100 and 50000 gives 50990 us. It falls in the
    // last second, so a merge that kept the first second's slowest would show.
    for (int i = 0; i < 50; i++, n++) {
      // Long tail, a second user, errors: every part of a family's figures has something to merge.
      auto e = Event(7, "execute", int64_t(100 + (n * 37) % 900 + (n % 17 == 0 ? 50000 : 0)), n % 3 ? "app" : "report",
                     n % 11 == 0 ? 1062 : 0);
      // Copied before either Add, so both sides get the same event even if one of them changes its
      // argument.
      auto copy = e;
      m.Add(e);
      whole.Add(copy);
    }
    m.CloseSecond({});
  }
  ASSERT_EQ(whole.Families().size(), 1u);
  const analytics::ProfileFamily& want = *whole.Families()[0];
  // Four seconds fit in the ten-second window, so the window and the totals must both equal the
  // whole.
  for (bool sinceStart : {false, true}) {
    SCOPED_TRACE(sinceStart ? "since start" : "window");
    const auto v = m.Snapshot(sinceStart, SortKey::kLoad);
    EXPECT_EQ(v->seconds, 4);
    const Family* f = Find(*v, 7, 'e');
    ASSERT_NE(f, nullptr);
    const analytics::ProfileStats &got = f->figures.stats, &exp = want.stats;
    EXPECT_EQ(got.calls, exp.calls);
    EXPECT_EQ(got.totalUs, exp.totalUs);
    EXPECT_EQ(got.firstByteUs, exp.firstByteUs);
    EXPECT_EQ(got.errors, exp.errors);
    EXPECT_EQ(got.decades, exp.decades);
    // Exact equality, with no tolerance: merging seconds must lose nothing against adding the
    // events one by one.
    for (double q : {0.5, 0.95, 0.99}) EXPECT_EQ(got.complete.Quantile(q), exp.complete.Quantile(q)) << q;
    EXPECT_EQ(got.complete.Max(), exp.complete.Max());
    EXPECT_EQ(f->figures.users.Sorted(), want.users.Sorted());
    EXPECT_EQ(f->figures.errorCodes, want.errorCodes);
    EXPECT_EQ(f->figures.slowestUs, want.slowestUs);
    EXPECT_EQ(f->figures.slowestText, want.slowestText);
    EXPECT_EQ(v->totals.totalUs, whole.Totals().totalUs);
  }
}

TEST(TopModelTest, TheWindowKeepsTheLastTenSecondsAndTheTotalsEverySecond) {
  Model m;
  uint64_t all = 0;
  // Second k gets k events, so each second weighs differently in the sum: 1 + 2 + ... + 12 = 78,
  // and dropping the first two leaves 75.
  for (int second = 1; second <= 12; second++) {
    for (int i = 0; i < second; i++, all++) {
      auto e = Event(1, "query", 100, "app");
      m.Add(e);
    }
    m.CloseSecond(Health{.packets = second, .dropped = 0});
  }
  const auto window = m.Snapshot(false, SortKey::kLoad);
  EXPECT_EQ(window->seconds, 10);
  EXPECT_EQ(window->totals.calls, 75u);  // seconds 3 to 12
  const auto start = m.Snapshot(true, SortKey::kLoad);
  EXPECT_EQ(start->seconds, 12);
  EXPECT_EQ(start->totals.calls, all);
  EXPECT_EQ(m.LastSecond().calls, 12u);
  EXPECT_EQ(m.LastHealth().packets, 12);
  // An empty second still counts as time.
  m.CloseSecond({});
  EXPECT_EQ(m.Snapshot(true, SortKey::kLoad)->seconds, 13);
  EXPECT_EQ(m.LastSecond().calls, 0u);
  // A long silence: counted as time since the start, and the window is empty after it.
  m.CloseEmptySeconds(1000000, {});
  EXPECT_EQ(m.Snapshot(true, SortKey::kLoad)->seconds, 1000013);
  EXPECT_EQ(m.Snapshot(true, SortKey::kLoad)->totals.calls, all);
  EXPECT_EQ(m.Snapshot(false, SortKey::kLoad)->totals.calls, 0u);
  // The window still spans ten seconds; they just hold no calls.
  EXPECT_EQ(m.Snapshot(false, SortKey::kLoad)->seconds, 10);
}

TEST(TopModelTest, EachSortKeyPutsItsHeaviestFirst) {
  Model m;
  auto add = [&m](uint64_t id, int calls, int64_t us, uint16_t error) {
    for (int i = 0; i < calls; i++) {
      auto e = Event(id, "query", us, "app", error);
      m.Add(e);
    }
  };
  add(1, 100, 100, 0);    // most calls: 10 ms in all
  add(2, 3, 40000, 0);    // slowest: 120 ms in all, the load
  add(3, 10, 200, 1146);  // errors
  m.CloseSecond({});
  // The loads of ids 1, 2 and 3 are 10, 120 and 2 ms, and their p99 times 100, 40000 and 200 us.
  // All four orders differ, so a key that sorted by another key's figure would fail.
  const struct {
    SortKey key;
    std::vector<uint64_t> order;
  } cases[] = {
      {SortKey::kLoad, {2, 1, 3}},
      {SortKey::kCalls, {1, 3, 2}},
      {SortKey::kP99, {2, 3, 1}},
      {SortKey::kErrors, {3, 2, 1}},  // ties by load
  };
  for (const auto& c : cases) {
    const auto v = m.Snapshot(false, c.key);
    std::vector<uint64_t> got;
    for (const Family* f : v->families) got.push_back(f->key.id);
    EXPECT_EQ(got, c.order) << SortName(c.key);
  }
}

TEST(TopViewTest, EveryLineFitsTheWidthItIsDrawnAt) {
  Model m;
  // i % 3 and i % 2 together give six pairs of id and action, so the table has several rows; the
  // event at i = 5 adds an error.
  for (int i = 0; i < 20; i++) {
    auto e = Event(uint64_t(i % 3 + 1), i % 2 ? "execute" : "query", 100 + i * 1000, "app", i == 5 ? 1062 : 0);
    m.Add(e);
  }
  m.CloseSecond(Health{.packets = 1234, .dropped = 0, .openConnections = 3});
  const auto v = m.Snapshot(false, SortKey::kLoad);
  ASSERT_FALSE(v->families.empty());
  Context c;
  c.source = "live on lo";
  // 119 and 120 sit on either side of the width where the table starts to show the id.
  for (size_t width : {40, 80, 119, 120, 200}) {
    SCOPED_TRACE(width);
    std::vector<std::string> lines = HeaderLines(m, *v, c, width);
    lines.push_back(TableHead(width));
    for (size_t i = 0; i < v->families.size(); i++) lines.push_back(TableRow(*v, i + 1, *v->families[i], width));
    const auto details = DetailLines(*v, 1, *v->families[0], width);
    lines.insert(lines.end(), details.begin(), details.end());
    for (const auto& l : lines) EXPECT_LE(Columns(l), width) << l;
    // Wide terminals show the family id in the table, narrow ones only in the details.
    const std::string id = fmt::format("{:016x}", v->families[0]->figures.queryId);
    EXPECT_EQ(TableRow(*v, 1, *v->families[0], width).find(id) != std::string::npos, width >= 120);
    EXPECT_NE(details[0].find(id), std::string::npos);
  }
}

TEST(TopViewTest, WrapCutsIntoLinesAndMarksWhatIsLeftOut) {
  // Thirteen letters do not fit two lines of 5, so the last line gives its fifth place to the mark
  // and j to m are dropped. Width counts characters, not bytes: each µ takes two bytes in UTF-8,
  // yet three fill a line of 3.
  const struct {
    std::string text;
    size_t width, maxLines;
    std::vector<std::string> want;
  } cases[] = {
      {"", 5, 3, {}},
      {"abcde", 5, 3, {"abcde"}},
      {"abcdefgh", 5, 3, {"abcde", "fgh"}},
      {"abcdefghijklm", 5, 2, {"abcde", "fghi…"}},
      {"a\tb\nc", 10, 1, {"a b c"}},
      {"µµµµµµ", 3, 2, {"µµµ", "µµµ"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Wrap(c.text, c.width, c.maxLines), c.want) << c.text;
}

}  // namespace
}  // namespace qm::decode::top
