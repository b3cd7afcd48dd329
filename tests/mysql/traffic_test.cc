// What modern clients send, built byte by byte from the protocol documentation: several packets per
// segment, pipelined requests, multiple results, CLIENT_DEPRECATE_EOF, LOAD DATA LOCAL INFILE, packets of
// 16 MB and more, query attributes, connections picked up in the middle, and TLS.
#include <gtest/gtest.h>

#include "log/log.h"
#include "mysql/conn_state.h"
#include "mysql/decoder_harness.h"

namespace qm::mysql {
namespace {

using namespace qm::testing;
using std::chrono::microseconds;

constexpr uint32_t kDeprecateEof = 1u << 24;
constexpr uint32_t kQueryAttributes = 1u << 27;

Bytes Query(std::string_view sql) { return Pkt(Cat({{COM_QUERY}, B(sql)})); }
Bytes Ok(uint64_t rows = 0, uint16_t status = 2, uint16_t warnings = 0, uint8_t seq = 1) {
  return Pkt(OkPayload(rows, status, warnings), seq);
}
Bytes Err(uint16_t code, uint8_t seq = 1) { return Pkt(ErrPayload(code, "HY000", "failed"), seq); }

// One line per event with everything a test compares.
std::string Line(QueryEvent& e) {
  return fmt::format("{}|{}|{}|{}|rows={} sent={} warn={} err={} flags={:x} db={} us={}", e.Action(), e.Verb(),
                     e.Text(), e.Digest(), e.AffectedRows(), e.RowsSent(), e.Warnings(), e.errors, e.flags,
                     e.Database(), e.Duration().count() / 1000);
}
std::vector<std::string> Lines(const std::vector<QueryEventPtr>& ev) {
  std::vector<std::string> out;
  for (const auto& e : ev) out.push_back(Line(*e));
  return out;
}

class TrafficTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetLevel(log::kWarn);
    ResetSettings();
    settings().CaptureQueryFulltext = true;
  }
  void TearDown() override { ResetSettings(); }
};

// libmariadb sends COM_STMT_CLOSE (no answer) in the segment of the next command; pipelining clients put
// several commands in one segment and get several answers in one.
TEST_F(TrafficTest, EveryRequestOfASegmentBecomesItsEvent) {
  DecoderHarness w;
  w.Client(Pkt(Cat({{COM_STMT_PREPARE}, B("SELECT ?")})), 10);
  w.Server(Pkt(Cat({{0}, Le32(1), Le16(0), Le16(0), {0}, Le16(0)}), 1), 20);
  w.Client(Cat({Pkt(Cat({{COM_STMT_CLOSE}, Le32(1)})), Query("SELECT 1")}), 30);
  w.Server(ResultSet(1, 1), 40);
  w.Client(Cat({Query("SELECT 2"), Query("DELETE FROM t"), Pkt({COM_PING})}), 50);
  w.Server(Cat({ResultSet(1, 2), Ok(4), Ok()}), 60);
  EXPECT_EQ(Lines(w.Events()), (std::vector<std::string>{
                                   "prepare|prepare|SELECT ?|select ?|rows=0 sent=0 warn=0 err=0 flags=0 "
                                   "db=unknown_database us=10",
                                   "close|deallocate|||rows=0 sent=0 warn=0 err=0 flags=0 db=unknown_database us=1",
                                   "query|select|SELECT 1|select ?|rows=0 sent=1 warn=0 err=0 flags=0 "
                                   "db=unknown_database us=10",
                                   "query|select|SELECT 2|select ?|rows=0 sent=2 warn=0 err=0 flags=0 "
                                   "db=unknown_database us=10",
                                   "query|delete|DELETE FROM t|delete from t|rows=4 sent=0 warn=0 err=0 flags=0 "
                                   "db=unknown_database us=10",
                                   "query|protocol||protocol com_ping|rows=0 sent=0 warn=0 err=0 flags=0 "
                                   "db=unknown_database us=10",
                               }));
  EXPECT_EQ(w.S().PendingRequests(), 0u);
}

// Every split of every message in two segments gives the same events as the whole messages.
TEST_F(TrafficTest, EverySplitOffsetGivesTheSameEvents) {
  struct Step {
    bool client;
    Bytes bytes;
  };
  const Bytes call1 = ResultSet(2, 3, 1, SERVER_MORE_RESULTS_EXISTS);
  const Bytes call2 = ResultSet(1, 1, 0, SERVER_MORE_RESULTS_EXISTS, NextSeq(call1));
  const std::vector<Step> script = {
      {false, Pkt(GreetingV10(42))},
      {true, Pkt(HandshakeResponse41("app", "shop"), 1)},
      {false, Ok(0, 2, 0, 2)},
      {true, Query("SELECT a, b FROM t WHERE id = 5")},
      {false, ResultSet(2, 4, 1)},
      {true, Query("CALL p(1)")},
      {false, Cat({call1, call2, Ok(0, 2, 0, NextSeq(call2))})},
      {true, Query("USE other; UPDATE t SET a = 1")},
      {false, Cat({Ok(0, 2 | SERVER_MORE_RESULTS_EXISTS), Ok(3, 2, 1, 2)})},
      {true, Pkt(Cat({{COM_STMT_PREPARE}, B("SELECT ? FROM t")}))},
      {false, Cat({Pkt(Cat({{0}, Le32(9), Le16(1), Le16(1), {0}, Le16(0)}), 1),
                   Pkt(B("\x03"
                         "def"),
                       2),
                   Pkt(EofPayload(0, 2), 3),
                   Pkt(B("\x03"
                         "def"),
                       4),
                   Pkt(EofPayload(0, 2), 5)})},
      {true, Pkt(Cat({{COM_STMT_EXECUTE}, Le32(9), {0}, Le32(1), {0x00, 0x01, 0x08, 0x00}, Le32(7), Le32(0)}))},
      {false, ResultSet(1, 2)},
      {true, Pkt({COM_QUIT})},
  };
  auto run = [&](size_t splitStep, size_t splitAt) {
    DecoderHarness w;
    int64_t us = 10;
    for (size_t i = 0; i < script.size(); i++) {
      const Bytes& b = script[i].bytes;
      if (i == splitStep) {
        EXPECT_TRUE(w.Send(script[i].client, {Bytes(b.begin(), b.begin() + splitAt)}, us));
        EXPECT_TRUE(w.Send(script[i].client, {Bytes(b.begin() + splitAt, b.end())}, us));
      } else {
        EXPECT_TRUE(w.Send(script[i].client, {b}, us));
      }
      us += 10;
    }
    return Lines(w.Events());
  };
  const std::vector<std::string> whole = run(script.size(), 0);
  ASSERT_EQ(whole.size(), 7u);
  EXPECT_EQ(whole[2], "query|call|CALL p(1)|call p(?)|rows=0 sent=4 warn=1 err=0 flags=0 db=shop us=10");
  EXPECT_EQ(whole[3],
            "query|use|USE other; UPDATE t SET a = 1|use other; update t set a=?|rows=3 sent=0 warn=1 err=0 flags=0 "
            "db=other us=10");
  EXPECT_EQ(whole[5], "execute|select|SELECT 7 FROM t||rows=0 sent=2 warn=0 err=0 flags=0 db=other us=10");
  for (size_t i = 0; i < script.size(); i++) {
    for (size_t at = 1; at < script[i].bytes.size(); at++) {
      ASSERT_EQ(run(i, at), whole) << "step " << i << " split at " << at;
    }
  }
}

// Multi-statements and CALL: the results of one statement add up, an ERR after results sets the error, and
// the closing OK completes the event at once.
TEST_F(TrafficTest, MultipleResults) {
  const Bytes rs = ResultSet(1, 2, 1, SERVER_MORE_RESULTS_EXISTS);
  const Bytes rs2 = ResultSet(1, 3, 0, SERVER_MORE_RESULTS_EXISTS | SERVER_STATUS_NO_INDEX_USED, NextSeq(rs));
  const uint16_t more = 2 | SERVER_MORE_RESULTS_EXISTS;
  struct Case {
    const char* name;
    const char* sql;
    Bytes response;
    std::string want;
    std::string db;
  } cases[] = {
      {"use then select", "USE x; SELECT 1", Cat({Ok(0, more), ResultSet(1, 1, 0, 2, 2)}),
       "rows=0 sent=1 warn=0 err=0 flags=0", "x"},
      {"two updates", "UPDATE a SET v=1; UPDATE b SET v=2", Cat({Ok(2, more, 1), Ok(3, 2, 2, 2)}),
       "rows=5 sent=0 warn=3 err=0 flags=0", "unknown_database"},
      {"call with two sets", "CALL p()", Cat({rs, rs2, Ok(0, 2, 0, NextSeq(rs2))}),
       "rows=0 sent=5 warn=1 err=0 flags=20", "unknown_database"},
      {"error after a result", "SELECT 1; SELECT * FROM nope", Cat({rs, Err(1146, NextSeq(rs))}),
       "rows=0 sent=2 warn=1 err=1146 flags=0", "unknown_database"},
  };
  for (const Case& c : cases) {
    DecoderHarness w;
    w.Client(Query(c.sql), 10);
    w.Server(c.response, 30);
    auto ev = w.Events();  // complete without waiting for the next request
    ASSERT_EQ(ev.size(), 1u) << c.name;
    EXPECT_NE(Line(*ev[0]).find(c.want), std::string::npos) << c.name << ": " << Line(*ev[0]);
    EXPECT_EQ(w.S().Database(), c.db) << c.name;
    EXPECT_EQ(w.S().PendingRequests(), 0u) << c.name;
  }
}

// CLIENT_DEPRECATE_EOF: no EOF after the definitions; the rows end with an OK whose header is 0xFE, and its
// warnings and flags count (also for an empty set, whose affected-rows byte is not a warning count).
TEST_F(TrafficTest, DeprecateEofResultSets) {
  for (bool negotiated : {true, false}) {
    DecoderHarness w;
    if (negotiated) w.Login(kDeprecateEof);
    w.Client(Query("SELECT a FROM t"), 10);
    w.Server(ResultSet(1, 3, 2, 2 | SERVER_STATUS_NO_INDEX_USED, 1, true), 20);
    w.Client(Query("SELECT a FROM t WHERE 0"), 30);
    w.Server(ResultSet(1, 0, 1, 2, 1, true), 40);
    auto ev = w.Events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0]->RowsSent(), 3u);
    EXPECT_EQ(ev[0]->Warnings(), 2u);
    EXPECT_TRUE(ev[0]->NoIndexFlag());
    EXPECT_EQ(ev[1]->RowsSent(), 0u);
    EXPECT_EQ(ev[1]->Warnings(), 1u);
    EXPECT_EQ(w.S().Caps().deprecateEof, true);
    EXPECT_EQ(w.S().Caps().deprecateEofKnown, negotiated ? Known::kNegotiated : Known::kInferred);
  }
}

// A wrong guess is corrected by the next result set that contradicts it.
TEST_F(TrafficTest, InferredShapesAreCorrected) {
  DecoderHarness w;
  w.Client(Query("SELECT 1"), 10);
  w.Server(ResultSet(1, 1, 0, 2, 1, true), 20);
  EXPECT_TRUE(w.S().Caps().deprecateEof);
  w.Client(Query("SELECT 2"), 30);
  w.Server(ResultSet(1, 2, 3), 40);
  EXPECT_FALSE(w.S().Caps().deprecateEof);
  w.Client(Query("SELECT 3"), 50);
  w.Server(ResultSet(1, 1), 60);
  auto ev = w.Events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1]->RowsSent(), 2u);
  EXPECT_EQ(ev[1]->Warnings(), 3u);
  EXPECT_EQ(ev[2]->Text(), "SELECT 3");
}

// MariaDB with metadata caching: a column count followed by "metadata follows" = 0 has no definitions.
TEST_F(TrafficTest, CachedMetadataSendsNoDefinitions) {
  DecoderHarness w;
  w.Login(kDeprecateEof);
  w.Client(Query("SELECT a, b FROM t"), 10);
  Bytes ok = OkPayload(0, 2, 0);
  ok[0] = 0xFE;
  w.Server(Cat({Pkt({2, 0}, 1), Pkt({1, 'x', 1, 'y'}, 2), Pkt({1, 'z', 1, 'w'}, 3), Pkt(ok, 4)}), 20);
  auto ev = w.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->RowsSent(), 2u);
}

// LOAD DATA LOCAL INFILE: the file packets and the empty terminator are followed to the final OK, which
// gives the event its affected rows, warnings and end.
TEST_F(TrafficTest, LoadDataLocalInfile) {
  DecoderHarness w;
  w.Client(Query("LOAD DATA LOCAL INFILE 'x.csv' INTO TABLE t"), 10);
  w.Server(Pkt(Cat({{0xFB}, B("x.csv")}), 1), 20);
  w.Client(Cat({Pkt(B("1,a\n2,b\n"), 2), Pkt(B("3,c\n"), 3)}), 30);
  w.Client(Pkt({}, 4), 40);
  EXPECT_TRUE(w.Events().empty());
  w.Server(Ok(3, 2, 1, 5), 100);
  w.Client(Query("SELECT 1"), 110);
  w.Server(ResultSet(1, 1), 120);
  auto ev = w.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]->AffectedRows(), 3u);
  EXPECT_EQ(ev[0]->Warnings(), 1u);
  EXPECT_EQ(ev[0]->Duration(), microseconds(90));
  EXPECT_EQ(ev[1]->Text(), "SELECT 1");
}

// Statements and rows of 16 MB or more come in 0xFFFFFF-byte packets and continuations: the event is
// produced, its text is the leading part, and only that part is kept.
TEST_F(TrafficTest, PacketsOf16MBAndMore) {
  settings().MaxStatementBytes = 1000;
  settings().MaxExecutePayload = 100;
  const size_t total = 0xFFFFFF + 20;
  Bytes sql = Cat({{COM_QUERY}, B("SELECT '")});
  sql.resize(total - 1, 'x');
  sql.push_back('\'');
  Bytes wire = Cat({{0xFF, 0xFF, 0xFF, 0}, Bytes(sql.begin(), sql.begin() + 0xFFFFFF)});
  wire = Cat({wire, Pkt(Bytes(sql.begin() + 0xFFFFFF, sql.end()), 1)});
  const uint64_t truncatedBefore = blindSpotCounters().truncatedPackets.load();
  DecoderHarness w;
  w.Login(kDeprecateEof);
  for (size_t at = 0; at < wire.size(); at += 65536) {
    w.Client(Bytes(wire.begin() + at, wire.begin() + std::min(wire.size(), at + 65536)), 10);
  }
  // A row of 16 MB that begins with 0xFE (its value's length prefix) is a row, not the closing OK.
  Bytes row = {0xFE};
  for (int i = 0; i < 8; i++) row.push_back(i == 0 ? 0x10 : (i == 3 ? 0x01 : 0x00));  // 16 MB + 16
  row.resize(0xFFFFFF, 'y');
  Bytes rowWire = Cat({Pkt({1}, 1),
                       Pkt(B("\x03"
                             "def"),
                           2),
                       Bytes{0xFF, 0xFF, 0xFF, 3}, row, Pkt(Bytes(26, 'y'), 4)});
  Bytes ok = OkPayload(0, 2, 0);
  ok[0] = 0xFE;
  rowWire = Cat({rowWire, Pkt(ok, 5)});
  for (size_t at = 0; at < rowWire.size(); at += 65536) {
    w.Server(Bytes(rowWire.begin() + at, rowWire.begin() + std::min(rowWire.size(), at + 65536)), 20);
  }
  auto ev = w.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Text().size(), 999u);
  EXPECT_EQ(ev[0]->Text().substr(0, 10), "SELECT 'xx");
  EXPECT_EQ(ev[0]->Verb(), "select");
  EXPECT_EQ(ev[0]->RowsSent(), 1u);
  EXPECT_GE(blindSpotCounters().truncatedPackets.load(), truncatedBefore + 2);
}

// A COM_QUERY with query attributes: the parameter count, the parameter-set count and the named values come
// before the text; text attributes are kept on the event and never reach the digest.
TEST_F(TrafficTest, QueryAttributes) {
  const Bytes none = Pkt(Cat({{COM_QUERY, 0x00, 0x01}, B("SELECT 1")}));
  const Bytes one = Pkt(Cat({{COM_QUERY, 0x01, 0x01, 0x00, 0x01, 0xFE, 0x00, 11},
                             B("traceparent"),
                             {6},
                             B("00-abc"),
                             B("SELECT * FROM t WHERE id = 4")}));
  const Bytes numeric = Pkt(Cat({{COM_QUERY, 0x02, 0x01, 0x02, 0x01, 0x08, 0x00, 1},
                                 B("n"),
                                 {0x06, 0x00, 1},
                                 B("z"),
                                 Le32(5),
                                 Le32(0),
                                 B("SELECT 2")}));
  for (bool negotiated : {true, false}) {
    DecoderHarness w;
    if (negotiated) w.Login(kQueryAttributes);
    w.Client(none, 10);
    w.Server(ResultSet(1, 1), 20);
    w.Client(one, 30);
    w.Server(ResultSet(1, 1), 40);
    w.Client(numeric, 50);
    w.Server(ResultSet(1, 1), 60);
    EXPECT_TRUE(w.S().QueryAttributesOn());
    auto ev = w.Events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0]->Text(), "SELECT 1");
    EXPECT_EQ(ev[0]->Digest(), "select ?");
    EXPECT_EQ(ev[1]->Text(), "SELECT * FROM t WHERE id = 4");
    EXPECT_EQ(ev[1]->Digest(), "select * from t where id=?");
    EXPECT_EQ(ev[1]->attributes, (std::vector<std::pair<std::string, std::string>>{{"traceparent", "00-abc"}}));
    EXPECT_EQ(ev[2]->Text(), "SELECT 2");
    EXPECT_TRUE(ev[2]->attributes.empty());
    if (!negotiated) {
      // A plain statement afterwards corrects the guess.
      w.Client(Query("SELECT 3"), 70);
      w.Server(ResultSet(1, 1), 80);
      EXPECT_FALSE(w.S().QueryAttributesOn());
      EXPECT_EQ(w.Events().at(0)->Text(), "SELECT 3");
    }
  }
}

// A client that asks for TLS sends only the 32 fixed bytes of a handshake response; what follows is
// ciphertext. No events come from it, the connection is counted and reported once.
TEST_F(TrafficTest, EncryptedConnectionsAreNotDecoded) {
  std::vector<std::string> reported;
  settings().OnEncryptedConnection = [&](const std::string& client) { reported.push_back(client); };
  const uint64_t before = blindSpotCounters().encryptedConnections.load();
  DecoderHarness w;
  w.Server(Pkt(GreetingV10(5)), 1);
  w.Client(Pkt(Cat({Le32(0x0200 | 0x8000 | 0x0800 | 0x0008), Le32(16777216), {33}, Bytes(23, 0)}), 1), 2);
  EXPECT_TRUE(w.S().Encrypted());
  // TLS records that happen to look like a login and a query.
  w.Client(Cat({{0x16, 0x03, 0x01, 0x00, 0x05}, Pkt(HandshakeResponse41("app", "shop"), 1)}), 3);
  w.Server(Cat({{0x16, 0x03, 0x03}, Ok()}), 4);
  w.Client(Query("SELECT 1"), 5);
  w.Server(ResultSet(1, 1), 6);
  EXPECT_TRUE(w.Events().empty());
  EXPECT_EQ(blindSpotCounters().encryptedConnections.load(), before + 1);
  EXPECT_EQ(reported.size(), 1u);
}

// Packets in the wrong place are counted, and a response that breaks off is left for the next one.
TEST_F(TrafficTest, MalformedAndResynchronisedAreCounted) {
  const uint64_t malformed = blindSpotCounters().malformedPackets.load();
  const uint64_t resyncs = blindSpotCounters().resynchronisations.load();
  DecoderHarness w;
  w.Client(Query("sel_ect 1"), 10);  // not a statement: no event, its answer is consumed
  w.Server(Err(1064), 20);
  w.Client(Query("SELECT a FROM t"), 30);
  const Bytes rs = ResultSet(1, 5);
  w.Server(Bytes(rs.begin(), rs.begin() + 30), 40);
  w.Lose(false, rs.size() - 30);  // the rest was never captured
  w.Client(Query("SELECT 2"), 50);
  w.Server(ResultSet(1, 1), 60);
  auto ev = w.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]->Text(), "SELECT a FROM t");
  EXPECT_EQ(ev[1]->Text(), "SELECT 2");
  EXPECT_EQ(ev[1]->RowsSent(), 1u);
  EXPECT_GT(blindSpotCounters().malformedPackets.load(), malformed);
  EXPECT_GT(blindSpotCounters().resynchronisations.load(), resyncs);
}

// A compressed packet split over two segments is unwrapped once it is whole.
TEST_F(TrafficTest, CompressedPacketsAcrossSegments) {
  DecoderHarness w;
  w.Login(0x20);
  const Bytes q = Compressed(Cat({Query("SELECT 1 FROM dual WHERE 1 = 1 AND 2 = 2 AND 3 = 3 AND 4 = 4"),
                                  Query("SELECT 2 FROM dual WHERE 1 = 1 AND 2 = 2 AND 3 = 3 AND 4 = 4")}));
  w.Client(Bytes(q.begin(), q.begin() + 9), 10);
  w.Client(Bytes(q.begin() + 9, q.end()), 11);
  EXPECT_EQ(w.S().Protocol(), ProtocolCompressed);
  const Bytes r = Compressed(Cat({ResultSet(1, 3), ResultSet(1, 2)}));
  w.Server(Bytes(r.begin(), r.begin() + 5), 20);
  w.Server(Bytes(r.begin() + 5, r.end()), 30);
  auto ev = w.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]->RowsSent(), 3u);
  EXPECT_EQ(ev[1]->RowsSent(), 2u);
}

}  // namespace
}  // namespace qm::mysql
