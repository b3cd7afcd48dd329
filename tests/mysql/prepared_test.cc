// Prepared statements: the statement table, execute events in the family of the prepared text, and the
// rebuilt texts, from a real recording and from built bytes.
#include <gtest/gtest.h>

#include <thread>

#include "capture/pcap.h"
#include "log/log.h"
#include "mysql/conn_state.h"
#include "mysql/decoder_harness.h"

namespace qm::mysql {
namespace {

using namespace qm::testing;
using std::chrono::microseconds;

TEST(PreparedFixtureTest, ExecutionsBelongToTheirPreparedFamilyWithRebuiltTexts) {
  log::SetLevel(log::kWarn);
  ResetSettings();
  settings().CaptureQueryFulltext = true;
  const std::string path = std::string(QM_TEST_DATA) + "/prepared_session.pcap";
  auto events = std::make_shared<QueryEventQueue>(1024);
  auto s = tcp::TcpConnectionSniffer::NewTcpDumpSniffer(path, "127.0.0.1:" + std::to_string(ServerPortOf(path)), false,
                                                        true, 0, nullptr, MySQLHandlerFactory(events));
  ASSERT_TRUE(s.Ok());
  std::vector<QueryEventPtr> ev;
  std::thread consumer([&] {
    while (auto e = events->Receive()) ev.push_back(*e);
  });
  (*s)->Run(10);
  events->Close();
  consumer.join();
  ResetSettings();

  struct Want {
    std::string action, verb, text;
  };
  const std::vector<Want> want = {
      {"query", "login", "LOGIN user=app db=pstest"},
      {"query", "create", "CREATE TABLE IF NOT EXISTS kv (k INT PRIMARY KEY, v VARCHAR(20))"},
      {"prepare", "prepare", "SELECT ? AS a, ? AS b, ? AS c, ? AS d, ? AS e, ? AS f, ? AS g, ? AS h, ? AS i, ? AS j"},
      {"execute", "select",
       "SELECT -5 AS a, 250 AS b, -300 AS c, 60000 AS d, -70000 AS e, 4000000000 AS f, -9000000000 AS g, "
       "18000000000000000000 AS h, -1 AS i, 16777215 AS j"},
      // Executed again without rebinding: the client sends no types; the learned ones are used.
      {"execute", "select",
       "SELECT 7 AS a, 250 AS b, -300 AS c, 60000 AS d, -70000 AS e, 4000000000 AS f, -9000000000 AS g, "
       "18000000000000000000 AS h, -1 AS i, 16777215 AS j"},
      {"prepare", "prepare", "SELECT ? + 0 AS f, ? AS d, ? AS dec1, ? AS n"},
      {"execute", "select", "SELECT 1.5 + 0 AS f, -2.25e-07 AS d, \"12.345\" AS dec1, NULL AS n"},
      {"prepare", "prepare", "SELECT ? AS s, ? AS b, LENGTH(?) AS l"},
      {"execute", "select",
       "SELECT \"ab'c\\\"d\" AS s, 0x014100ff AS b, LENGTH(\"" + std::string(300, 'x') + "\") AS l"},
      {"prepare", "prepare", "SELECT ? AS d, ? AS t, ? AS dt, ? AS z"},
      {"execute", "select", ""},  // DATE and TIME parameters are not rebuilt
      {"prepare", "prepare", "INSERT INTO kv (k, v) VALUES (?, ?)"},
      {"execute", "insert", "INSERT INTO kv (k, v) VALUES (1, \"one\")"},
      {"close", "deallocate", ""},
      {"close", "deallocate", ""},
      {"prepare", "prepare", "SELECT ? + 0 AS f, ? AS d, ? AS dec1, ? AS n"},
      {"execute", "select", "SELECT 1.5 + 0 AS f, -2.25e-07 AS d, \"12.345\" AS dec1, NULL AS n"},
      {"close", "deallocate", ""},
      {"close", "deallocate", ""},
      {"close", "deallocate", ""},
      {"close", "deallocate", ""},
      {"query", "protocol", ""},
  };
  ASSERT_EQ(ev.size(), want.size());
  uint64_t preparedId = 0;
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ev[i]->Action(), want[i].action);
    EXPECT_EQ(ev[i]->Verb(), want[i].verb);
    EXPECT_EQ(ev[i]->Text(), want[i].text);
    if (ev[i]->Action() == "prepare") preparedId = ev[i]->QueryID();
    if (ev[i]->Action() == "execute") {
      EXPECT_EQ(ev[i]->QueryID(), preparedId);
      EXPECT_EQ(ev[i]->Digest(), "");
    }
  }
  EXPECT_EQ(ev[12]->AffectedRows(), 1u);
  EXPECT_EQ(
      ev[2]->QueryID(),
      digest::IDFromString("select ? as a, ? as b, ? as c, ? as d, ? as e, ? as f, ? as g, ? as h, ? as i, ? as j"));
}

TEST(ParameterTest, DecodingTable) {
  struct Case {
    const char* name;
    uint16_t type;
    Bytes bytes;
    std::string want;  // the text of the value, or "error: ..."
  } cases[] = {
      {"tiny signed", 0x01, {0xFB}, "-5"},
      {"tiny unsigned", 0x8001, {0xFB}, "251"},
      {"short", 0x02, {0xD4, 0xFE}, "-300"},
      {"long unsigned", 0x8003, {0, 0x28, 0x6B, 0xEE}, "4000000000"},
      {"longlong", 0x08, {0x2A, 0, 0, 0, 0, 0, 0, 0}, "42"},
      // INT24 travels in 4 bytes like LONG (reading 3 shifted every later parameter by one byte).
      {"int24 signed", 0x09, {0xFF, 0xFF, 0xFF, 0xFF}, "-1"},
      {"int24 unsigned", 0x8009, {0xFF, 0xFF, 0x7F, 0x00}, "8388607"},
      {"int24 below -2^23", 0x09, {0xFF, 0xFF, 0x7F, 0xFF}, "-8388609"},
      {"int24 of 3 bytes", 0x09, {0xFF, 0xFF, 0xFF}, "error: parameter value cut short"},
      {"year", 0x800D, {0xE4, 0x07}, "2020"},
      {"year of 1 byte", 0x0D, {0xE4}, "error: parameter value cut short"},
      {"float", 0x04, {0, 0, 0xC0, 0x3F}, "1.5"},
      {"double large", 0x05, {0x0, 0x0, 0x0, 0x0, 0x87, 0xd6, 0x32, 0x41}, "1.234567e+06"},
      {"double", 0x05, {0, 0, 0, 0, 0, 0x24, 0xFE, 0x40}, "123456"},
      {"string", 0xFD, Cat({{6}, B("ab'c\"d")}), "\"ab'c\\\"d\""},
      {"binary", 0xFC, {2, 0x01, 0x41}, "0x0141"},
      {"datetime", 0x0C, {11, 0xDE, 0x07, 1, 2, 3, 4, 5, 6, 0, 0, 0}, "\"2014-01-02 03:04:05\""},
      {"null type", 0x06, {}, "NULL"},
      {"datetime without microseconds", 0x0C, {7, 0xDE, 0x07, 1, 2, 3, 4, 5}, "\"2014-01-02 03:04:05\""},
      {"datetime at midnight", 0x0C, {4, 0xDE, 0x07, 1, 2}, "\"2014-01-02 00:00:00\""},
      {"zero datetime", 0x0C, {0}, "\"0-00-00 00:00:00\""},
      {"datetime of 5 bytes", 0x0C, {5, 0xDE, 0x07, 1, 2, 3}, "error: unsupported dt fmt"},
      {"date", 0x0A, {4, 0xDE, 0x07, 1, 2}, "error: unknown parameter type"},
      {"string too long", 0xFE, {9, 'a'}, "error: could not read entire string"},
      {"bad length prefix", 0xFE, {0xFB}, "error: invalid len prefix 251"},
      {"missing bytes", 0x08, {1, 2}, "error: parameter value cut short"},
  };
  for (const Case& c : cases) {
    size_t pos = 0;
    Result<ParamValue> v = decodeParameter(c.type, c.bytes, pos);
    std::string got = v.Ok() ? rebuildQuery("?", {*v}, 0) : "error: " + v.Err().Message();
    EXPECT_EQ(got, c.want) << c.name;
  }
  EXPECT_EQ(FormatFloat(0.00001, false), "1e-05");
  EXPECT_EQ(rebuildQuery("a = ?", {ParamValue{}, ParamValue{}}, 0), "");  // fewer placeholders than values
  EXPECT_EQ(rebuildQuery("a = ? and b = '?'", {ParamValue{}}, 0), "a = NULL and b = '?'");
}

Bytes Prepare(std::string_view sql) { return Pkt(Cat({{COM_STMT_PREPARE}, B(sql)})); }
Bytes PrepareOk(uint32_t id, uint16_t params) {
  return Pkt(Cat({{0}, Le32(id), Le16(0), Le16(params), {0}, Le16(0)}), 1);
}
Bytes Execute(uint32_t id, const Bytes& params) {
  return Pkt(Cat({{COM_STMT_EXECUTE}, Le32(id), {0}, Le32(1), params}));
}
Bytes Close(uint32_t id) { return Pkt(Cat({{COM_STMT_CLOSE}, Le32(id)})); }
Bytes Ok() { return Pkt(OkPayload(0, 2, 0), 1); }

class PreparedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetLevel(log::kWarn);
    ResetSettings();
    settings().CaptureQueryFulltext = true;
  }
  void TearDown() override { ResetSettings(); }
};

TEST_F(PreparedTest, TableIsBoundedAndMissedPreparesAreReported) {
  settings().maxPreparedStmts = 2;
  const uint64_t unknownBefore = blindSpotCounters().unknownStatements.load();
  DecoderHarness c;
  for (uint32_t id = 1; id <= 3; id++)
    c.Cycle(Prepare("SELECT " + std::to_string(id) + " FROM t WHERE id = ?"), PrepareOk(id, 1), id * 10);
  c.Cycle(Execute(1, {0x00, 0x01, 0x08, 0x00, 42, 0, 0, 0, 0, 0, 0, 0}), Ok(), 100);
  c.Cycle(Execute(3, {0x00, 0x01, 0x08, 0x00, 42, 0, 0, 0, 0, 0, 0, 0}), Ok(), 200);
  c.Client(Close(3), 300);
  c.Client(Close(99), 310);  // unknown: no event
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 7u);
  EXPECT_EQ(ev[3]->Action(), "prepare");  // id 1 was evicted: its execution reports the missed prepare first
  EXPECT_EQ(ev[3]->Digest(), "unknown prepared statement");
  EXPECT_EQ(ev[3]->Duration(), microseconds(1));
  EXPECT_EQ(ev[4]->Action(), "execute");
  EXPECT_EQ(ev[4]->Verb(), "unknown");
  EXPECT_EQ(ev[4]->QueryID(), UNKNOWN_PREPSTMT_QUERYID());
  EXPECT_EQ(blindSpotCounters().unknownStatements.load() - unknownBefore, 1u);  // a blind spot, counted
  EXPECT_EQ(ev[5]->Text(), "SELECT 3 FROM t WHERE id = 42");
  EXPECT_EQ(ev[5]->QueryID(), ev[2]->QueryID());
  EXPECT_EQ(ev[6]->Action(), "close");
  EXPECT_EQ(ev[6]->Verb(), "deallocate");
  EXPECT_EQ(ev[6]->QueryID(), ev[2]->QueryID());
}

TEST_F(PreparedTest, IncompleteParametersWaitOnlyWhenTheyWillBeRebuilt) {
  DecoderHarness c;
  c.Cycle(Prepare("SELECT ?"), PrepareOk(1, 1), 10);
  const Bytes small = Execute(1, Cat({{0x00, 0x01, 0xFD, 0x00, 95}, Bytes(95, 'a')}));
  EXPECT_TRUE(c.Client(Bytes(small.begin(), small.end() - 10), 20));  // the decoder keeps the start
  EXPECT_TRUE(c.Client(Bytes(small.end() - 10, small.end()), 30));
  c.Server(Ok(), 40);
  c.Events();
  // 5000 bytes of parameters: beyond the rebuild limit, decoded at once and without a text.
  DecoderHarness d;
  d.Cycle(Prepare("SELECT ?"), PrepareOk(1, 1), 10);
  const Bytes big = Execute(1, Cat({{0x00, 0x01, 0xFC, 0x00, 0xFC, 0x83, 0x13}, Bytes(4995, 'b')}));
  EXPECT_TRUE(d.Client(Bytes(big.begin(), big.end() - 100), 20));
  d.Server(Ok(), 30);
  auto ev = d.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_TRUE(ev[1]->TextIsEmpty());
}

// Regression: INT24 was read in 3 bytes, so every parameter after it was misread.
TEST_F(PreparedTest, Int24AndYearDoNotShiftLaterParameters) {
  DecoderHarness c;
  c.Cycle(Prepare("INSERT INTO t VALUES (?, ?, ?)"), PrepareOk(1, 3), 10);
  c.Cycle(Execute(1, Cat({{0x00, 0x01, 0x09, 0x00, 0x0D, 0x80, 0xFD, 0x00}, Le32(70000), Le16(2024), {1, 'x'}})), Ok(),
          20);
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1]->Text(), "INSERT INTO t VALUES (70000, 2024, \"x\")");
}

Bytes Bulk(uint32_t id, uint16_t flags, const Bytes& rest) {
  return Pkt(Cat({{COM_STMT_BULK_EXECUTE}, Le32(id), Le16(flags), rest}));
}
Bytes OkRows(uint64_t rows) { return Pkt(OkPayload(rows, 2, 0), 1); }

// Regression: an execution with the statement id 0xFFFFFFFF ("the statement prepared last", as MariaDB
// connectors send it) was reported as an unknown statement, with an empty prepare event of its own.
TEST_F(PreparedTest, DirectExecutionRunsTheStatementPreparedLast) {
  DecoderHarness c;
  c.Cycle(Prepare("SELECT * FROM t WHERE id = ?"), PrepareOk(7, 1), 10);
  c.Cycle(Execute(kDirectExecutionId, Cat({{0x00, 0x01, 0x08, 0x00}, Le32(42), Le32(0)})), Ok(), 20);
  c.Cycle(Execute(7, Cat({{0x00, 0x00}, Le32(43), Le32(0)})), Ok(), 30);
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1]->Action(), "execute");
  EXPECT_EQ(ev[1]->QueryID(), ev[0]->QueryID());
  EXPECT_EQ(ev[1]->Verb(), "select");
  EXPECT_EQ(ev[1]->Text(), "SELECT * FROM t WHERE id = 42");
  EXPECT_EQ(ev[2]->Text(), "SELECT * FROM t WHERE id = 43");  // the types the direct execution sent
  // Without any prepare: an unknown statement, but no prepare event and no statement tracked under the id.
  DecoderHarness d;
  d.Cycle(Execute(kDirectExecutionId, {0x00}), Ok(), 10);
  ev = d.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Action(), "execute");
  EXPECT_EQ(ev[0]->QueryID(), UNKNOWN_PREPSTMT_QUERYID());
}

// MariaDB connectors send the direct execution right behind the prepare, before its answer arrives.
TEST_F(PreparedTest, DirectExecutionSentBeforeThePreparesAnswer) {
  const Bytes paramDef = Pkt(
      Cat({{3}, B("def"), {0}, {0}, {0}, {1}, B("?"), {0}, {0x0C}, Le16(63), Le32(0), {0xFD}, Le16(0), {0}, Le16(0)}),
      2);
  for (bool oneSegment : {true, false}) {
    SCOPED_TRACE(oneSegment);
    DecoderHarness c;
    const Bytes prepare = Prepare("SELECT * FROM t WHERE name = ?");
    const Bytes execute = Execute(kDirectExecutionId, Cat({{0x00, 0x01, 0xFD, 0x00, 3}, B("ann")}));
    if (oneSegment) {
      c.Client(Cat({prepare, execute}), 10);
    } else {
      c.Client(prepare, 10);
      c.Client(execute, 11);
    }
    c.Server(Cat({PrepareOk(7, 1), paramDef, Pkt(EofPayload(0, 2), 3)}), 20);
    c.Server(Ok(), 30);
    c.Cycle(Execute(7, Cat({{0x00, 0x00, 3}, B("bob")})), Ok(), 40);
    auto ev = c.Events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0]->Action(), "prepare");
    EXPECT_EQ(ev[1]->Action(), "execute");
    EXPECT_EQ(ev[1]->QueryID(), ev[0]->QueryID());
    EXPECT_EQ(ev[1]->Verb(), "select");
    EXPECT_EQ(ev[1]->Text(), "SELECT * FROM t WHERE name = \"ann\"");
    EXPECT_EQ(ev[2]->Text(), "SELECT * FROM t WHERE name = \"bob\"");  // the id the answer gave, same types
  }
}

// Regression: COM_STMT_BULK_EXECUTE (a connector's batch) produced no event at all.
TEST_F(PreparedTest, BulkExecutionIsOneExecuteEventWithItsAffectedRows) {
  constexpr uint16_t kSendTypes = 128;
  const Bytes rows = Cat({{0x03, 0x00, 0xFD, 0x00},  // types: LONG, VAR_STRING
                          {0},
                          Le32(1),
                          {0, 3},
                          B("one"),
                          {0},
                          Le32(2),
                          {1},
                          {0},
                          Le32(3),
                          {0, 5},
                          B("three")});
  DecoderHarness c;
  c.Cycle(Prepare("INSERT INTO kv (k, v) VALUES (?, ?)"), PrepareOk(3, 2), 10);
  c.Cycle(Bulk(3, kSendTypes, rows), OkRows(3), 20);
  c.Cycle(Bulk(kDirectExecutionId, 0, Cat({{0}, Le32(4), {2}})), OkRows(1), 30);  // types learnt
  c.Cycle(Bulk(99, kSendTypes, rows), Pkt(ErrPayload(1243, "HY000", "Unknown prepared statement handler"), 1), 40);
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[1]->Action(), "execute");
  EXPECT_EQ(ev[1]->QueryID(), ev[0]->QueryID());
  EXPECT_EQ(ev[1]->Verb(), "insert");
  EXPECT_EQ(ev[1]->AffectedRows(), 3u);
  EXPECT_EQ(ev[1]->Text(), "INSERT INTO kv (k, v) VALUES (1, \"one\")");  // the first row
  EXPECT_EQ(ev[2]->QueryID(), ev[0]->QueryID());
  EXPECT_EQ(ev[2]->Text(), "INSERT INTO kv (k, v) VALUES (4, DEFAULT)");
  EXPECT_EQ(ev[3]->Action(), "prepare");  // id 99 was never prepared on this capture
  EXPECT_EQ(ev[4]->Error(), "1243");
  EXPECT_EQ(ev[4]->QueryID(), UNKNOWN_PREPSTMT_QUERYID());
}

Bytes LongData(uint32_t id, uint16_t param, std::string_view data) {
  return Pkt(Cat({{COM_STMT_SEND_LONG_DATA}, Le32(id), Le16(param), B(data)}));
}
Bytes Reset(uint32_t id) { return Pkt(Cat({{COM_STMT_RESET}, Le32(id)})); }
// The execution texts among the events.
std::vector<std::string> ExecutedTexts(DecoderHarness& c) {
  std::vector<std::string> out;
  for (const QueryEventPtr& e : c.Events()) {
    if (e->Action() == "execute") out.push_back(e->Text());
  }
  return out;
}

// A parameter sent in COM_STMT_SEND_LONG_DATA chunks is the appended chunks in the rebuilt text (the execution
// carries no bytes for it). The server forgets long data after an execution, at COM_STMT_RESET and at close.
TEST_F(PreparedTest, LongDataIsTheValueOfItsParameterUntilUsedResetOrClosed) {
  DecoderHarness c;
  c.Cycle(Prepare("INSERT INTO docs (id, body, note) VALUES (?, ?, ?)"), PrepareOk(5, 3), 10);
  // Types LONGLONG, BLOB, VAR_STRING; the third is NULL.
  const Bytes bound = {0x04, 0x01, 0x08, 0x00, 0xFC, 0x00, 0xFD, 0x00};
  c.Client(LongData(5, 1, "hello "), 20);
  c.Client(LongData(5, 1, "wor\\ld"), 21);
  c.Cycle(Execute(5, Cat({bound, Le32(7), Le32(0)})), Ok(), 30);
  // Used once: the next execution sends its value again.
  c.Cycle(Execute(5, Cat({{0x04, 0x00}, Le32(8), Le32(0), {1, 'x'}})), Ok(), 40);
  c.Client(LongData(5, 1, "dropped by the reset"), 50);
  c.Cycle(Reset(5), Ok(), 51);
  c.Cycle(Execute(5, Cat({{0x04, 0x00}, Le32(9), Le32(0), {1, 'y'}})), Ok(), 60);
  c.Client(LongData(5, 1, "dropped by the close"), 70);
  c.Client(Close(5), 71);
  c.Cycle(Prepare("INSERT INTO docs (id, body, note) VALUES (?, ?, ?)"), PrepareOk(5, 3), 80);
  c.Cycle(Execute(5, Cat({{0x04, 0x01, 0x08, 0x00, 0xFD, 0x00, 0xFD, 0x00}, Le32(10), Le32(0), {1, 'z'}})), Ok(), 90);
  EXPECT_EQ(ExecutedTexts(c), (std::vector<std::string>{
                                  "INSERT INTO docs (id, body, note) VALUES (7, \"hello wor\\\\ld\", NULL)",
                                  "INSERT INTO docs (id, body, note) VALUES (8, \"x\", NULL)",
                                  "INSERT INTO docs (id, body, note) VALUES (9, \"y\", NULL)",
                                  "INSERT INTO docs (id, body, note) VALUES (10, \"z\", NULL)",
                              }));
}

// A connection keeps at most the rebuild limit of long data bytes: a value beyond it is cut and says so
// (the limit is free again once an execution used the data), and a statement whose values cannot all be
// kept gets no text rather than a wrong one.
TEST_F(PreparedTest, LongDataIsBoundedAndMarkedWhenCut) {
  settings().MaxExecutePayload = 16;
  DecoderHarness c;
  c.Cycle(Prepare("UPDATE t SET a = ?, b = ? WHERE id = 1"), PrepareOk(2, 2), 10);
  const Bytes blobs = {0x00, 0x01, 0xFC, 0x00, 0xFC, 0x00};
  c.Client(LongData(2, 0, "0123456789"), 20);
  c.Client(LongData(2, 0, "abcdefghij"), 21);
  c.Client(LongData(2, 1, "zz"), 22);
  c.Cycle(Execute(2, blobs), Ok(), 30);
  c.Client(LongData(2, 0, "ok"), 40);
  c.Client(LongData(2, 1, "\x01\xff"), 41);
  c.Cycle(Execute(2, blobs), Ok(), 50);
  EXPECT_EQ(ExecutedTexts(c), (std::vector<std::string>{
                                  "UPDATE t SET a = \"0123456789abcdef\" /* cut: 16 of 20 bytes */, "
                                  "b = \"\" /* cut: 0 of 2 bytes */ WHERE id = 1",
                                  "UPDATE t SET a = \"ok\", b = 0x01ff WHERE id = 1",
                              }));

  settings().MaxExecutePayload = 4096;
  std::string sql = "SELECT ?";
  for (int i = 1; i < 70; i++) sql += ", ?";
  DecoderHarness d;
  d.Cycle(Prepare(sql), PrepareOk(3, 70), 10);
  for (uint16_t i = 0; i < 70; i++) d.Client(LongData(3, i, "v"), 20 + i);
  Bytes allLong = Cat({Bytes(9, 0x00), {0x01}});
  for (int i = 0; i < 70; i++) allLong = Cat({allLong, {0xFC, 0x00}});
  d.Cycle(Execute(3, allLong), Ok(), 100);
  const std::vector<std::string> texts = ExecutedTexts(d);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], "");
}

// Rebuilt texts from parameter blocks as executions and bulk executions lay them out.
TEST(ParameterBlockTest, Layouts) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<uint16_t> params;
    ExecuteLayout layout;
    Bytes block;
    std::string want;
  } cases[] = {
      {"plain",
       "SELECT ?, ?",
       2,
       {},
       Cat({{0x00, 0x01, 0x08, 0x00, 0xFD, 0x00}, Le32(42), Le32(0), {2, 'a', 'b'}}),
       "SELECT 42, \"ab\""},
      // Query attributes: the count covers the parameters and one named attribute, whose value is not used.
      {"attributes",
       "SELECT ?, ?",
       2,
       {true, 0},
       Cat({{3, 0x00, 0x01, 0x08, 0x00, 0, 0xFD, 0x00, 0, 0xFD, 0x00, 5},
            B("trace"),
            Le32(42),
            Le32(0),
            {2, 'a', 'b'},
            {3, 'x', 'y', 'z'}}),
       "SELECT 42, \"ab\""},
      {"attributes, second value NULL",
       "SELECT ?, ?",
       2,
       {true, 0},
       Cat({{2, 0x02, 0x01, 0x08, 0x00, 0, 0xFD, 0x00, 0}, Le32(7), Le32(0)}),
       "SELECT 7, NULL"},
      {"attributes, count below the statement's", "SELECT ?, ?", 2, {true, 0}, {1, 0x00, 0x01, 0x08, 0x00, 0}, ""},
      {"attributes, name cut off", "SELECT ?", 1, {true, 0}, {1, 0x00, 0x01, 0x08, 0x00, 9, 'a'}, ""},
      // Direct execution: the count is learnt from the prepare's answer (here: never learnt).
      {"unknown count", "SELECT ?", std::nullopt, {}, Cat({{0x00, 0x01, 0x08, 0x00}, Le32(1), Le32(0)}), ""},
  };
  for (const Case& k : cases) {
    auto producer = ProcessExecuteParams(k.block, k.text, k.params, std::make_shared<ParamTypeStore>(), 0, k.layout);
    ASSERT_TRUE(producer) << k.name;
    EXPECT_EQ(producer(), k.want) << k.name;
  }
  // A count learnt after the bytes were copied is used when the text is made.
  auto store = std::make_shared<ParamTypeStore>();
  const Bytes block = Cat({{0x00, 0x01, 0x03, 0x00}, Le32(5)});
  auto producer = ProcessExecuteParams(block, "SELECT ?", std::nullopt, store, 0);
  store->numParams = 1;
  EXPECT_EQ(producer(), "SELECT 5");
}

TEST(ParameterBlockTest, BulkFirstRow) {
  constexpr uint16_t kSendTypes = 128;
  auto store = std::make_shared<ParamTypeStore>();
  const Bytes typed = Cat({{0x03, 0x00, 0xFD, 0x00}, {0}, Le32(1), {0, 3}, B("one"), {0}, Le32(2), {1}});
  EXPECT_EQ(BulkExecuteText(typed, "INSERT INTO kv VALUES (?, ?)", 2, store, 0, kSendTypes)(),
            "INSERT INTO kv VALUES (1, \"one\")");
  // Types learnt from the first batch serve the next one, which does not send them.
  const Bytes untyped = Cat({{0}, Le32(3), {2}, {0}, Le32(4), {1}});
  EXPECT_EQ(BulkExecuteText(untyped, "INSERT INTO kv VALUES (?, ?)", 2, store, 0, 0)(),
            "INSERT INTO kv VALUES (3, DEFAULT)");
  EXPECT_EQ(BulkExecuteText({0, 1}, "INSERT INTO kv VALUES (?, ?)", 2, std::make_shared<ParamTypeStore>(), 0, 0)(),
            "");                                                                          // no types known
  EXPECT_EQ(BulkExecuteText({9}, "INSERT INTO kv VALUES (?, ?)", 2, store, 0, 0)(), "");  // bad indicator
  EXPECT_EQ(BulkExecuteText({}, "DELETE FROM kv", 0, store, 0, 0)(), "DELETE FROM kv");
}

// Executions the decoder cannot read in full: each takes its degraded path (no event, or an event whose
// text is not rebuilt), never a text read from bytes past the request; an execution left out is counted as
// malformed, a statement whose prepare was not seen as such.
TEST_F(PreparedTest, HostileExecutes) {
  struct Case {
    const char* name;
    Bytes req;
    std::vector<std::string> events;  // action|verb|text of each event
    uint64_t unknown;                 // executions of a statement whose prepare was not seen
    uint64_t malformed = 0;           // requests counted as malformed
  } cases[] = {
      {"cursor flag 3", Pkt(Cat({{COM_STMT_EXECUTE}, Le32(1), {3}, Le32(1)})), {}, 0, 1},
      {"iterations 2", Pkt(Cat({{COM_STMT_EXECUTE}, Le32(1), {0}, Le32(2)})), {}, 0, 1},
      {"bulk header cut", Pkt(Cat({{COM_STMT_BULK_EXECUTE}, Le32(1)})), {}, 0, 1},
      // The two bytes after the packet start a packet that never ends.
      {"bytes after the packet",
       Cat({Execute(1, {0, 1, 8, 0, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}), B("zz")}),
       {"execute|select|SELECT 1, 2"},
       0},
      {"truncated block", Execute(1, {0, 1, 8}), {"execute|select|"}, 0},
      {"count disagrees", Execute(1, {0, 1, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0}), {"execute|select|"}, 0},
      {"unknown id", Execute(77, {0}), {"prepare|prepare|", "execute|unknown|"}, 1},
  };
  for (const Case& k : cases) {
    DecoderHarness c;
    c.Cycle(Prepare("SELECT ?, ?"), PrepareOk(1, 2), 10);
    (void)c.Events();
    const uint64_t unknown = blindSpotCounters().unknownStatements.load();
    const uint64_t malformed = blindSpotCounters().malformedPackets.load();
    c.Cycle(k.req, Ok(), 100);
    c.S().OnClear();
    std::vector<std::string> got;
    for (auto& e : c.Events()) got.push_back(e->Action() + "|" + e->Verb() + "|" + e->Text());
    EXPECT_EQ(got, k.events) << k.name;
    EXPECT_EQ(blindSpotCounters().unknownStatements.load() - unknown, k.unknown) << k.name;
    EXPECT_EQ(blindSpotCounters().malformedPackets.load() - malformed, k.malformed) << k.name;
  }
}

}  // namespace
}  // namespace qm::mysql
