#include "analytics/sampling.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <utility>

#include "analytics/events.h"
#include "log/tempdir.h"

namespace qm::analytics {
namespace {

using testing::Ev;
using States = std::vector<SampleState>;

const TimePoint kNow{std::chrono::seconds(1700000040)};  // the start of a minute

// A sampler over queues the test inspects; each event's states are collected on their own.
struct Harness {
  SamplingSettings settings;
  std::shared_ptr<DigestQueue> digests = std::make_shared<DigestQueue>(1000);
  std::shared_ptr<QuerySampleQueue> samples = std::make_shared<QuerySampleQueue>(1000);
  States states;
  std::unique_ptr<Sampler> sampler;

  // Leaves sampler null if New fails: ASSERT_TRUE returns from Start only, and the calling test
  // goes on. The callback holds this Harness's address, so a Harness must not be moved once
  // started.
  void Start(bool withSamples = true) {
    auto s = Sampler::New({digests, withSamples ? samples : nullptr, [this](SampleState st) { states.push_back(st); }},
                          77, settings);
    ASSERT_TRUE(s.Ok()) << s.Err().Message();
    sampler = std::move(*s);
  }
  // Hands back the states of this event alone, in the order reported, and leaves the list empty
  // for the next call.
  States Process(const Ev& ev, TimePoint now = kNow) {
    sampler->Process(*ev, now);
    return std::exchange(states, {});
  }
  // Empties the queue and returns the newest sample, or null if there was none, so a second call
  // does not see the same sample again.
  std::shared_ptr<api::QuerySample> LastSample() {
    std::shared_ptr<api::QuerySample> last;
    while (auto s = samples->TryReceive()) last = *s;
    return last;
  }
};

Ev Stmt(uint64_t id, std::string text = "select 1") { return std::move(Ev(id).text(text).digest("select ?")); }

TEST(ResultTest, StringNamesTheFlags) {
  // Bits can be combined: 0x13 is 0x10 + 0x02 + 0x01. No bits at all print as PASSTHROUGH, while
  // 0x08 alone prints empty brackets, although 0x0e does name AUDIT.
  const struct {
    uint8_t v;
    const char* text;
  } cases[] = {{0x00, "[PASSTHROUGH]"},
               {0x06, "[SAMPLE|IMPORTANT]"},
               {0x0e, "[SAMPLE|IMPORTANT|AUDIT]"},
               {0x08, "[]"},
               {0x13, "[DROP|SAMPLE|RATELIMITED]"}};
  for (const auto& c : cases) EXPECT_EQ(Result{c.v}.String(), c.text);
}

TEST(FilterConstructorsTest, PatternsThatDoNotCompileAreErrorsNotCrashes) {
  auto audit = AuditFilter::New("(unclosed");
  ASSERT_FALSE(audit.Ok());
  EXPECT_TRUE(audit.Err().Message().starts_with("Invalid audit pattern: missing )")) << audit.Err().Message();
  auto white = PatternFilter::New("[z-a]", "");
  ASSERT_FALSE(white.Ok());
  EXPECT_TRUE(white.Err().Message().starts_with("Invalid whitelist pattern: ")) << white.Err().Message();
  auto black = PatternFilter::New("ok", "(?P<n");
  ASSERT_FALSE(black.Ok());
  EXPECT_TRUE(black.Err().Message().starts_with("Invalid blacklist pattern: ")) << black.Err().Message();
  // Constructors whose filter would do nothing make filters that chains leave out.
  EXPECT_EQ(
      FilterChain({*PatternFilter::New("", ""), DebugQueriesFilter::New({{1, false}}), *ProbabilityFilter::New(0.5, 10),
                   *ProbabilityFilter::New(360, 0), *LimitFilter::New(0), nullptr})
          .Size(),
      0u);
  auto tooBig = ProbabilityFilter::New(360, 45806);
  ASSERT_FALSE(tooBig.Ok());
  EXPECT_EQ(tooBig.Err().Message(), "NewSketch unsupported size");
}

TEST(SamplingTest, OrdinaryStatementsAreSampledByTimeSinceTheFamilyWasLastSeen) {
  Harness h;
  h.Start();
  EXPECT_EQ(h.Process(Stmt(1)), (States{kDigestSent, kSampleSent}));
  EXPECT_EQ(h.Process(Stmt(1)), States{});  // same second: not sampled, sketch unchanged
  EXPECT_EQ(h.Process(Stmt(1), kNow + std::chrono::seconds(360)), (States{kSampleSent}));
  int sampled = 0;
  // Each event comes one second after the previous one, so about 100/360, or 0.3, samples are
  // expected. The limit of 20 leaves the random draws ample room.
  for (int i = 1; i <= 100; i++) sampled += !h.Process(Stmt(1), kNow + std::chrono::seconds(360 + i)).empty();
  EXPECT_LT(sampled, 20);  // probability about 1/360 per second
  const auto s = h.LastSample();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Query, 1u);
  EXPECT_EQ(s->Host, 77u);
  // Earlier than any time given to Process here, so this is not the time of processing.
  EXPECT_EQ(s->Ts, 1700000000u);
  EXPECT_DOUBLE_EQ(s->Latency, 0.0001);
  EXPECT_EQ(s->Text, "select 1");
  EXPECT_FALSE(s->Truncated);
}

TEST(SamplingTest, ImportantStatementsAndTheirOutcomes) {
  Harness h;
  h.settings.SampleFilters = {*AuditFilter::New("(?i)secret"), *PatternFilter::New("", "^/\\* skip"),
                              DebugQueriesFilter::New({{42, true}})};
  h.Start();
  // The rows run in order on one sampler at one instant, so they must not be reordered: "audited
  // again" needs the earlier row of id 13, and the second failure of id 10 needs the first.
  // kDigestSent appears only in the first row of an id. kSampleRateLimited does not rule out
  // sending: id 13 with warnings reports both.
  const struct {
    const char* name;
    Ev ev;
    States states;
  } cases[] = {
      {"error", Stmt(10).error(1064), {kDigestSent, kSampleImportant, kSampleSent}},
      {"warnings", Stmt(11).warnings(2), {kDigestSent, kSampleImportant, kSampleSent}},
      {"slow", Stmt(12).us(1500000), {kDigestSent, kSampleImportant, kSampleSent}},
      {"debugged id", Stmt(42), {kDigestSent, kSampleImportant, kSampleSent}},
      {"audited", Stmt(13, "select Secret from t"), {kDigestSent, kSampleImportant, kSampleAudit, kSampleSent}},
      {"audited again in the same second",
       Stmt(13, "select Secret from t"),
       {kSampleImportant, kSampleAudit, kSampleRateLimited}},
      {"audited again with warnings",
       Stmt(13, "select Secret from t").warnings(1),
       {kSampleImportant, kSampleAudit, kSampleRateLimited, kSampleSent}},
      {"blacklisted text beats the audit",
       Stmt(14, "/* skip */ select secret"),
       {kDigestSent, kSampleImportant, kSampleAudit, kSampleDropped}},
      {"second important sample of a family in a minute", Stmt(10).error(1064), {kSampleImportant, kSampleRateLimited}},
      {"prepare", std::move(Ev(15, "prepare").text("x").digest("d")), {kDigestSent, kSampleDropped}},
      {"explain probe", Stmt(16).tag("qmopts", "sampleexplain"), {kDigestSent, kSampleDropped}},
      {"empty text", Ev(17).digest("d"), {kDigestSent, kSampleDropped}},
      {"blacklisted event", Stmt(18).blacklisted(), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(h.Process(c.ev), c.states) << c.name;
  // The audit family stays audited even when a later text does not match.
  EXPECT_EQ(h.Process(Stmt(13, "select 1"), kNow + std::chrono::seconds(1)),
            (States{kSampleImportant, kSampleAudit, kSampleSent}));
}

TEST(SamplingTest, ImportantSamplesHaveAPerMinuteBudget) {
  Harness h;
  h.Start();
  // Each id is different because a family's second failure in a minute is refused anyway; only the
  // shared budget can stop number 121. As kNow starts a minute, all of them fall in the same one.
  // Number 121 is also new, yet it is not sampled as an ordinary new statement would be.
  for (uint64_t id = 1; id <= 120; id++) {
    ASSERT_EQ(h.Process(Stmt(id).error(1146)), (States{kDigestSent, kSampleImportant, kSampleSent})) << id;
  }
  EXPECT_EQ(h.Process(Stmt(121).error(1146)), (States{kDigestSent, kSampleImportant, kSampleRateLimited}));
  // The next minute refills the budget.
  EXPECT_EQ(h.Process(Stmt(121).error(1146), kNow + std::chrono::seconds(60)), (States{kSampleImportant, kSampleSent}));
}

TEST(SamplingTest, SampleTextsAreCutAtTheirLimits) {
  Harness h;
  // Ordinary samples get 8 characters and important ones 12; rows three and four are important
  // because they carry an error. A text exactly at its limit is whole: 12 stay 12 unmarked, 13 are
  // cut to 12 and marked.
  h.settings.MaxSampleLength = 8;
  h.settings.MaxImportantSampleLength = 12;
  h.Start();
  const struct {
    Ev ev;
    std::string text;
    bool truncated;
  } cases[] = {
      {Stmt(1, "12345678"), "12345678", false},
      {Stmt(2, "123456789"), "12345678", true},
      {Stmt(3, "1234567890123").error(1), "123456789012", true},
      {Stmt(4, "123456789012").error(1), "123456789012", false},
  };
  for (const auto& c : cases) {
    h.Process(c.ev);
    auto s = h.LastSample();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Text, c.text);
    EXPECT_EQ(s->Truncated, c.truncated);
  }
}

TEST(SamplingTest, FullDigestQueueRetriesRegistrationAtTheNextEvent) {
  Harness h;
  // Room for one digest: id 1 fills it, and id 2 is refused twice without being remembered as
  // registered. Taking id 1 out makes room, so the third attempt succeeds and the fourth has
  // nothing left to do.
  h.digests = std::make_shared<DigestQueue>(1);
  h.Start(false);
  EXPECT_EQ(h.Process(Stmt(1)), (States{kDigestSent}));
  EXPECT_EQ(h.Process(Stmt(2)), (States{kDigestDiscarded}));
  EXPECT_EQ(h.Process(Stmt(2)), (States{kDigestDiscarded}));
  auto q = h.digests->TryReceive();
  ASSERT_TRUE(q);
  EXPECT_EQ((*q)->Id, 1u);
  EXPECT_EQ((*q)->Digest, "select ?");
  EXPECT_EQ(h.Process(Stmt(2)), (States{kDigestSent}));
  EXPECT_EQ(h.Process(Stmt(2)), States{});
}

TEST(SamplingTest, FullSamplesQueueDiscardsTheSample) {
  Harness h;
  // A queue without room refuses the first sample; the digest has its own queue and is still sent.
  h.samples = std::make_shared<QuerySampleQueue>(0);
  h.Start();
  EXPECT_EQ(h.Process(Stmt(1)), (States{kDigestSent, kSampleFailedSend}));
}

TEST(SamplingTest, WithoutProbabilityFilterOnlyImportantStatementsAreSampled) {
  Harness h;
  // This interval yields a probability filter that chains leave out, as in the constructor test,
  // so even a family never seen before is not sampled unless it is important.
  h.settings.SampleInterval = 0.5;
  h.Start();
  EXPECT_EQ(h.Process(Stmt(1)), (States{kDigestSent}));
  EXPECT_EQ(h.Process(Stmt(2).error(2)), (States{kDigestSent, kSampleImportant, kSampleSent}));
}

TEST(SamplingTest, SamplingDisabledStillRegisters) {
  Harness h;
  // Without a sample queue even a failed statement is not marked important; registration alone is
  // reported.
  h.Start(false);
  EXPECT_EQ(h.Process(Stmt(1).error(1)), (States{kDigestSent}));
  EXPECT_EQ(h.Process(Stmt(1).error(1)), States{});
}

TEST(QueryLogTest, CsvQuoting) {
  EXPECT_EQ(CsvRecord({"a", "b c", ""}), "a,b c,\n");
  // A comma, a quote, a line break, a carriage return or a leading space forces quotes, and inner
  // quotes are doubled; an inner space or an empty field does not.
  EXPECT_EQ(CsvRecord({"x,y", "say \"hi\"", "two\nlines", " lead", "cr\r"}),
            "\"x,y\",\"say \"\"hi\"\"\",\"two\nlines\",\" lead\",\"cr\r\"\n");
}

TEST(QueryLogTest, OneRecordPerNewFamilyInAPrivateFile) {
  qm::testing::TempDir dir;
  const std::string path = dir.Path("queries.csv");
  Harness h;
  h.settings.QueryLogFileName = path;
  auto qlog = QueryLog::Open(path, 0);
  ASSERT_TRUE(qlog.Ok()) << qlog.Err().Message();
  h.settings.CsvWriter = *qlog;
  // Two ids are remembered. The second text of id 1 is not logged, and id 3 gets no record since
  // it has to push out an older id.
  h.settings.MaxQuerySlots = 2;
  h.Start();
  h.Process(Stmt(1, "select 1, \"a\""));
  h.Process(Stmt(1, "select 2"));
  h.Process(Stmt(2, "select 3"));
  h.Process(Stmt(3, "select 4"));  // evicts the oldest id: registered but not logged
  h.Process(Ev(4).text("no digest"));
  ASSERT_TRUE((*qlog)->Flush().Ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  const std::string text = qm::testing::ReadFile(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  // The search begins at the comma before the id, leaving out what the record starts with.
  EXPECT_NE(text.find(",1,select ?,\"select 1, \"\"a\"\"\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find(",2,select ?,select 3\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("select 4"), std::string::npos);
}

TEST(QueryLogTest, TimeTextLooksLikeTheDefaultTimeForm) {
  // The zone is fixed for the process, as the text is in local time; tzset makes the C library
  // read TZ again. Trailing zeros of the fraction are dropped: .120000000 becomes .12, and a whole
  // second has none.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(LocalTimeText(std::chrono::seconds(1700000000)), "2023-11-14 22:13:20 +0000 UTC");
  EXPECT_EQ(LocalTimeText(std::chrono::nanoseconds(1700000000120000000)), "2023-11-14 22:13:20.12 +0000 UTC");
}

}  // namespace
}  // namespace qm::analytics

namespace qm::analytics {
namespace {

// What leaves the sampling task at each "query-obfuscation" level: the sample for the sibling, the query-log
// record and the digest registered with the API.
TEST(QueryObfuscationTest, EachLevelKeepsWhatItPromisesAtHome) {
  const std::string secret = "select * from users where email='alice@example.com'";
  const std::string digest = "select * from users where email=?";
  const struct {
    int level;
    std::string sampleText;  // empty: no sample at all
    std::string logRecordEnd;
    std::string registered;
  } cases[] = {
      {kRawTexts, secret, ",9," + digest + "," + secret + "\n", digest},
      {kDigestTexts, digest, ",9," + digest + "," + digest + "\n", digest},
      {kIdsOnly, "", ",9,,\n", ""},
  };
  // A new Harness and directory per level make id 9 new each time, so it is registered and logged
  // again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    qm::testing::TempDir dir;
    const std::string path = dir.Path("queries.csv");
    Harness h;
    h.settings.QueryObfuscation = c.level;
    h.settings.QueryLogFileName = path;
    auto qlog = QueryLog::Open(path, 0);
    ASSERT_TRUE(qlog.Ok()) << qlog.Err().Message();
    h.settings.CsvWriter = *qlog;
    h.Start();
    // An important statement (it failed), which is always sampled.
    const States states = h.Process(std::move(Ev(9).text(secret).digest(digest).error(1062)));
    auto sample = h.LastSample();
    if (c.sampleText.empty()) {
      EXPECT_FALSE(sample);
      EXPECT_EQ(std::count(states.begin(), states.end(), kSampleSent), 0);
    } else {
      ASSERT_TRUE(sample);
      EXPECT_EQ(sample->Text, c.sampleText);
      EXPECT_EQ(sample->Query, 9u);
    }
    auto q = h.digests->TryReceive();
    ASSERT_TRUE(q);
    EXPECT_EQ((*q)->Id, 9u);
    EXPECT_EQ((*q)->Digest, c.registered);
    ASSERT_TRUE((*qlog)->Flush().Ok());
    const std::string text = qm::testing::ReadFile(path);
    EXPECT_TRUE(text.ends_with(c.logRecordEnd)) << text;
    // The check above covers only the end of the record; this one searches the whole file for the
    // literal.
    if (c.level != kRawTexts) {
      EXPECT_EQ(text.find("alice"), std::string::npos) << text;
    }
  }
}

// On the fan-out the sampler takes blocks; sizes no sketch can have fail when it is made, not later.
TEST(SamplerConsumerTest, TakesEveryEventOfABlockAndFailsCleanlyOnBadSizes) {
  Harness h;
  h.Start();
  const std::vector<mysql::QueryEventPtr> block{Stmt(1), Stmt(2), Stmt(3)};
  // Take bypasses Harness::Process, so the result is read from the queues: three new ids give
  // three digests and three samples.
  h.sampler->Take(block, kNow);
  EXPECT_EQ(h.digests->Size(), 3u);
  EXPECT_EQ(h.samples->Size(), 3u);
  // The same size that ProbabilityFilter::New refuses above; Sampler::New returns that error with
  // its text unchanged.
  h.settings.MaxSampleSlots = 45806;
  auto bad = Sampler::New({h.digests, h.samples, [](SampleState) {}}, 1, h.settings);
  ASSERT_FALSE(bad.Ok());
  EXPECT_EQ(bad.Err().Message(), "NewSketch unsupported size");
}

}  // namespace
}  // namespace qm::analytics
