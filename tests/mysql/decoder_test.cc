// The connection decoder driven call by call, as the connection layer drives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "log/log.h"
#include "mysql/conn_state.h"
#include "mysql/decoder_harness.h"

namespace qm::mysql {
namespace {

using namespace qm::testing;
using std::chrono::microseconds;

Bytes Query(std::string_view sql) { return Pkt(Cat({{COM_QUERY}, B(sql)})); }

class DecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetLevel(log::kWarn);
    ResetSettings();
    settings().CaptureQueryFulltext = true;
    settings().LoginEvents = [this](LoginEvent e) { logins_.push_back(e); };
  }
  void TearDown() override {
    ResetSettings();
    digest::ResetSettings();  // a test that stopped half-way leaves no digest settings to the next
  }
  std::vector<LoginEvent> Logins() { return std::exchange(logins_, {}); }
  std::vector<LoginEvent> logins_;  // the decoder runs on the test's thread
};

TEST_F(DecoderTest, LoginAnsweredWithOk) {
  DecoderHarness c;
  EXPECT_TRUE(c.Resp({Pkt(GreetingV10(42))}, 1));
  EXPECT_EQ(c.S().ConnectionId(), 42u);
  EXPECT_EQ(c.S().Handshake(), HandshakeAwaitResponse);
  EXPECT_TRUE(c.Req({Pkt(HandshakeResponse41("app", "shop"), 1)}, 2));
  EXPECT_EQ(c.S().State(), StateRequestComplete);
  EXPECT_TRUE(c.Resp({Pkt(OkPayload(0, 2, 0), 2)}, 5));
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Text(), "LOGIN user=app db=shop");
  EXPECT_EQ(ev[0]->Verb(), "login");
  EXPECT_EQ(ev[0]->Digest(), "login");
  EXPECT_EQ(ev[0]->QueryID(), GENERIC_LOGIN_QUERYID());
  EXPECT_EQ(ev[0]->User(), "app");
  EXPECT_EQ(ev[0]->Database(), "shop");
  EXPECT_EQ(ev[0]->Duration(), microseconds(3));
  EXPECT_EQ(ev[0]->ConnectionId(), "42");
  EXPECT_TRUE(Logins().empty());
}

TEST_F(DecoderTest, RefusedAndDatabaselessLogins) {
  DecoderHarness refused;
  refused.Resp({Pkt(GreetingV10(9))}, 1);
  refused.Req({Pkt(HandshakeResponse41("root", "shop"), 1)}, 2);
  refused.Resp({Pkt(ErrPayload(1045, "28000", "Access denied"), 2)}, 3);
  auto ev = refused.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Error(), "1045");
  EXPECT_EQ(ev[0]->User(), "unknown_user");
  EXPECT_EQ(ev[0]->Database(), "null_database");
  EXPECT_EQ(ev[0]->Text(), "LOGIN user=root db=shop");
  EXPECT_EQ(Logins(), (std::vector<LoginEvent>{LoginFailed}));

  DecoderHarness nodb;
  nodb.Resp({Pkt(GreetingV10(9))}, 1);
  nodb.Req({Pkt(HandshakeResponse41("root", ""), 1)}, 2);
  nodb.Resp({Pkt(OkPayload(0, 2, 0), 2)}, 3);
  ev = nodb.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Text(), "LOGIN user=root");
  EXPECT_EQ(nodb.S().Database(), "null_database");
}

TEST_F(DecoderTest, BlockedHostAndNonGreetings) {
  DecoderHarness blocked;
  blocked.Resp({Pkt(ErrPayload(1129, "", "xxxxxxHost '10.0.0.9' is blocked because of many connection errors"))}, 100);
  auto ev = blocked.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Text(), "LOGIN");
  EXPECT_EQ(ev[0]->Error(), "1129");
  EXPECT_EQ(ev[0]->Duration(), microseconds(1));
  EXPECT_EQ(Logins(), (std::vector<LoginEvent>{LoginBlocked}));

  DecoderHarness zeroId;
  zeroId.Resp({Pkt(GreetingV10(0))}, 1);
  EXPECT_EQ(zeroId.S().Handshake(), HandshakeAwaitGreeting);
  EXPECT_TRUE(zeroId.Events().empty());
}

TEST_F(DecoderTest, MidStreamQueriesAndResults) {
  DecoderHarness c;
  c.Cycle(Query("SELECT 1"), Cat({ResultSet(1, 1)}), 10);
  c.Cycle(Query("UPDATE t SET a = 1"), Pkt(OkPayload(3, 2, 1), 1), 100);
  c.Cycle(Query("SELECT * FROM nope"), Pkt(ErrPayload(1146, "42S02", "no"), 1), 200);
  c.Cycle(Query("SELECT slow"), ResultSet(2, 5, 2, SERVER_QUERY_WAS_SLOW | SERVER_STATUS_NO_INDEX_USED), 300);
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0]->Verb(), "select");
  EXPECT_EQ(ev[0]->User(), "unknown_user");
  EXPECT_EQ(ev[0]->Database(), "unknown_database");
  EXPECT_EQ(ev[0]->Digest(), "select ?");
  EXPECT_EQ(ev[1]->AffectedRows(), 3u);
  EXPECT_EQ(ev[1]->Warnings(), 1u);
  EXPECT_EQ(ev[2]->Error(), "1146");
  EXPECT_EQ(ev[3]->Warnings(), 2u);
  EXPECT_TRUE(ev[3]->SlowQueryFlag());
  EXPECT_TRUE(ev[3]->NoIndexFlag());
  EXPECT_FALSE(ev[3]->BadIndexFlag());
  EXPECT_EQ(c.S().Handshake(), HandshakeDone);
}

TEST_F(DecoderTest, ResultSetsArriveInPieces) {
  const Bytes rs = ResultSet(2, 5, 1);
  // Cut inside the column definitions: the response time is that of the call that completes them.
  const size_t cutColumns = 4 + 1 + 10;
  DecoderHarness a;
  a.Req({Query("SELECT a, b FROM t")}, 10);
  EXPECT_TRUE(a.Resp({Bytes(rs.begin(), rs.begin() + cutColumns)}, 20));
  EXPECT_TRUE(a.Events().empty());
  EXPECT_TRUE(a.Resp({Bytes(rs.begin() + cutColumns, rs.end())}, 50));
  auto ev = a.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Duration(), microseconds(40));
  EXPECT_EQ(ev[0]->Warnings(), 1u);

  // Cut inside a row: the decoder waits for the rest instead of ending the response early.
  DecoderHarness b;
  b.Req({Query("SELECT a, b FROM t")}, 10);
  const size_t cutRow = rs.size() - 9 - 3;
  EXPECT_TRUE(b.Resp({Bytes(rs.begin(), rs.begin() + cutRow)}, 20));
  EXPECT_TRUE(b.Events().empty());
  EXPECT_TRUE(b.Resp({Bytes(rs.begin() + cutRow, rs.end())}, 30));
  ev = b.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Warnings(), 1u);

  // Two result sets (a CALL): the warnings of every EOF add up.
  Bytes first = ResultSet(1, 1, 1, SERVER_MORE_RESULTS_EXISTS);
  Bytes second = ResultSet(1, 2, 2, SERVER_MORE_RESULTS_EXISTS, NextSeq(first));
  DecoderHarness c;
  c.Cycle(Query("CALL p()"), Cat({first, second, Pkt(OkPayload(0, 2, 0), NextSeq(second))}), 10);
  ev = c.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Warnings(), 3u);
  EXPECT_EQ(ev[0]->RowsSent(), 3u);
}

// Two times per statement: to the first byte of the answer (for a result set, once its columns are known)
// and to the last byte of the whole answer.
TEST_F(DecoderTest, TimeToTheLastByteOfTheAnswer) {
  const Bytes rs = ResultSet(1, 6, 0);  // 86 bytes: count 5, definition 27, EOF 9, rows 6 each, EOF 9
  const size_t headLen = 5 + 27;        // up to the EOF after the definitions
  const size_t rowsAt = headLen + 9;    // the first row
  const auto part = [&rs](size_t from, size_t to) {
    return Bytes(rs.begin() + ptrdiff_t(from), rs.begin() + ptrdiff_t(to));
  };
  const Bytes first = ResultSet(1, 2, 0, SERVER_MORE_RESULTS_EXISTS);
  const Bytes second = ResultSet(1, 3, 0, SERVER_MORE_RESULTS_EXISTS, NextSeq(first));
  const Bytes lastOk = Pkt(OkPayload(0, 2, 0), NextSeq(second));
  struct Piece {
    Bytes bytes;
    int64_t us;
  };
  const struct {
    const char* name;
    std::vector<Piece> pieces;
    int64_t durationUs, completeUs;
  } cases[] = {
      {"OK", {{Pkt(OkPayload(1, 2, 0), 1), 25}}, 15, 15},
      {"result set in three pieces", {{part(0, rowsAt), 20}, {part(rowsAt, 66), 50}, {part(66, 86), 90}}, 10, 80},
      // Rows that are only counted, and then the capture ends before the rest of the answer.
      {"rows, then the end of the capture", {{part(0, rowsAt), 20}, {part(rowsAt, 66), 50}}, 10, 40},
      // The time to the answer runs to the columns of the last result set, as it always did.
      {"CALL: two result sets and the final OK", {{first, 20}, {second, 40}, {lastOk, 70}}, 30, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecoderHarness conn;
    conn.Req({Query("SELECT c FROM t")}, 10);
    for (const Piece& p : c.pieces) conn.Resp({p.bytes}, p.us);
    conn.S().OnClear();
    auto ev = conn.Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]->Duration(), microseconds(c.durationUs));
    EXPECT_EQ(ev[0]->Complete(), microseconds(c.completeUs));
  }

  // LOAD DATA LOCAL INFILE: the server asks for the file, the client sends it, the server's OK ends it.
  DecoderHarness load;
  load.Req({Query("LOAD DATA LOCAL INFILE 'x' INTO TABLE t")}, 10);
  load.Resp({Pkt(Cat({{0xFB}, B("x")}), 1)}, 12);
  load.Req({Pkt(B("1,a\n2,b\n"), 2), Pkt({}, 3)}, 30);
  load.Resp({Pkt(OkPayload(2, 2, 0), 4)}, 110);
  auto ev = load.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Duration(), microseconds(100));  // this exchange's time always ran to its OK
  EXPECT_EQ(ev[0]->Complete(), microseconds(100));
  EXPECT_EQ(ev[0]->AffectedRows(), 2u);

  // Pipelined: each answer ends where its own last byte arrives.
  DecoderHarness pipe;
  pipe.Req({Query("SELECT 1"), Query("SELECT 2")}, 10);
  pipe.Resp({part(0, headLen)}, 20);
  pipe.Resp({part(headLen, 86), part(0, headLen)}, 40);
  pipe.Resp({part(headLen, 86)}, 60);
  ev = pipe.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]->Complete(), microseconds(30));
  EXPECT_EQ(ev[1]->Duration(), microseconds(30));
  EXPECT_EQ(ev[1]->Complete(), microseconds(50));
}

TEST_F(DecoderTest, ProtocolCommands) {
  DecoderHarness c;
  c.Cycle(Pkt({COM_PING}), Pkt(OkPayload(0, 2, 0), 1), 10);
  c.Cycle(Pkt({COM_PING, 0}), Pkt(OkPayload(0, 2, 0), 1), 20);  // wrong size: dropped, its answer skipped
  EXPECT_TRUE(c.Req({Pkt({COM_QUIT})}, 30));
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]->Digest(), "protocol com_ping");
  EXPECT_EQ(ev[0]->Verb(), "protocol");
  EXPECT_EQ(ev[0]->Action(), "query");
  EXPECT_EQ(ev[1]->Digest(), "protocol com_quit");
  EXPECT_EQ(ev[1]->Duration(), microseconds(1));
}

// Pipelining: a request sent before the answer to the previous one is kept, and the answers are matched in
// order.
TEST_F(DecoderTest, PipelinedRequestsEachGetTheirResponse) {
  DecoderHarness c;
  c.Req({Query("SELECT 1")}, 10);
  EXPECT_TRUE(c.Req({Query("UPDATE t SET a = 2")}, 11));
  EXPECT_EQ(c.S().State(), StateRequestComplete);
  EXPECT_EQ(c.S().PendingRequests(), 2u);
  c.Resp({ResultSet(1, 4)}, 20);
  c.Resp({Pkt(OkPayload(2, 2, 0), 1)}, 30);
  c.Req({Query("SELECT 3")}, 40);  // requests may come at any time
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]->Text(), "SELECT 1");
  EXPECT_EQ(ev[0]->RowsSent(), 4u);
  EXPECT_EQ(ev[0]->Duration(), microseconds(10));
  EXPECT_EQ(ev[1]->Text(), "UPDATE t SET a = 2");
  EXPECT_EQ(ev[1]->AffectedRows(), 2u);
  EXPECT_EQ(ev[1]->Duration(), microseconds(19));
  EXPECT_EQ(c.S().PendingRequests(), 1u);
}

TEST_F(DecoderTest, UseStatementsAndMalformedQueries) {
  DecoderHarness c;
  c.Cycle(Query("use `shop`"), Pkt(OkPayload(0, 2, 0), 1), 10);
  EXPECT_EQ(c.S().Database(), "shop");
  c.Cycle(Query("use ;"), Pkt(OkPayload(0, 2, 0), 1), 20);
  c.Cycle(Query("end"), Pkt(OkPayload(0, 2, 0), 1), 30);
  c.Cycle(Query("sel_ect 1"), Pkt(OkPayload(0, 2, 0), 1), 40);
  c.Cycle(Query("SELECT 2"), Pkt(OkPayload(0, 2, 0), 1), 50);
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]->Verb(), "use");
  EXPECT_EQ(ev[1]->Database(), "shop");
}

TEST_F(DecoderTest, SqlModeFollowsThePolicy) {
  DecoderHarness c;
  c.Cycle(Query("SET sql_mode='ANSI'"), Pkt(OkPayload(0, 2, 0), 1), 10);
  c.Cycle(Query("SELECT \"a\" FROM t"), Pkt(OkPayload(0, 2, 0), 1), 20);
  settings().AnsiQuotesPolicy = AnsiQuotesFalse;
  DecoderHarness d;
  d.Cycle(Query("SET sql_mode='ANSI'"), Pkt(OkPayload(0, 2, 0), 1), 10);
  d.Cycle(Query("SELECT \"a\" FROM t"), Pkt(OkPayload(0, 2, 0), 1), 20);
  EXPECT_EQ(c.Events()[1]->Digest(), "select \"a\" from t");
  EXPECT_EQ(d.Events()[1]->Digest(), "select ? from t");
  EXPECT_EQ(*getSqlMode("SET SESSION sql_mode = 'ANSI_QUOTES,STRICT_TRANS_TABLES'"), digest::kAnsiQuotes);
  EXPECT_EQ(*getSqlMode("SET sql_mode=''"), 0);
  EXPECT_FALSE(getSqlMode("SET sql_mode='ANSI QUOTES'").Ok());
  EXPECT_EQ(removeComments("a/* x */b -- c\nd # e"), "ab \nd ");
}

TEST_F(DecoderTest, ConnectionIdTagAndHints) {
  settings().TagWithConnectionIdLevel = 1;
  DecoderHarness c;
  c.Resp({Pkt(GreetingV10(77))}, 1);
  c.S().OnConninfo({kAgentDataConninfo, "10.0.0.9:4000", "7\nbob\nshop"});  // would move the id back
  EXPECT_EQ(c.S().ConnectionId(), 77u);
  c.S().OnConninfo({kAgentDataConninfo, "10.0.0.9:4000", "80\nbob\nshop"});
  EXPECT_EQ(c.S().ConnectionId(), 80u);
  EXPECT_EQ(c.S().User(), "bob");
  EXPECT_EQ(c.S().Database(), "shop");
  c.Cycle(Query("SELECT 1"), Pkt(OkPayload(0, 2, 0), 1), 10);
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Tags(), (std::vector<digest::Tag>{{"CID", "80"}}));
  EXPECT_EQ(ev[0]->User(), "bob");
}

// Statements the decoder passes on undigested, for the consumer to digest, must come out exactly as the ones
// it digests itself: the same identity, text, tags (the statement's before the connection's), blacklist mark,
// and the ANSI-quotes setting in force when each was sent, also when requests are pipelined around a change.
TEST_F(DecoderTest, DeferredDigestsGiveTheSameEvents) {
  settings().TagWithConnectionIdLevel = 1;
  ASSERT_FALSE(SetQueryBlacklistRegexp("^delete "));
  const Bytes ok = Pkt(OkPayload(0, 2, 0), 1);
  auto run = [&](bool defer, bool fullText) {
    settings().DeferDigests = defer;
    settings().CaptureQueryFulltext = fullText;
    DecoderHarness c;
    c.Resp({Pkt(GreetingV10(77))}, 1);
    for (const char* sql :
         {"SELECT c FROM sbtest1 WHERE id=5", "SELECT 1 /* app=web route=home */", "DELETE FROM t", "  do 1", "x 1",
          "end", "sel_ect 1", "/* app=cron */ UPDATE t SET a=1", "COMMIT", "use shop", "CALL p(1, 'x')"}) {
      c.Cycle(Query(sql), ok, 10);
    }
    // Pipelined: the first SELECT is sent before the mode changes, the second after it.
    c.Req({Query("SELECT \"a\" FROM t")}, 20);
    c.Req({Query("SET sql_mode='ANSI'")}, 21);
    c.Req({Query("SELECT \"a\" FROM t")}, 22);
    for (int i = 0; i < 3; i++) c.Resp({ok}, 30 + i);
    c.Cycle(Query("SELECT a FROM tmp_42 WHERE b=1"), ok, 35);
    c.Req({Query("SELECT 9")}, 40);
    auto ev = c.Events();
    size_t deferred = 0;
    for (auto& e : ev) {
      deferred += e->digestDeferred;
      FinishDigest(*e);
    }
    EXPECT_EQ(deferred > 0, defer);
    return ev;
  };
  // Without collapsible identifier prefixes, and with the agent's default ones.
  for (const std::vector<std::string>& prefixes : {std::vector<std::string>{}, {"temp_", "tmp_", "i_tmp_"}}) {
    digest::SetCollapsibleIdPrefix(prefixes);
    for (bool fullText : {true, false}) {
      SCOPED_TRACE(fullText ? "with texts" : "without texts");
      SCOPED_TRACE(prefixes.empty() ? "no prefixes" : "default prefixes");
      const auto want = run(false, fullText);
      const auto got = run(true, fullText);
      ASSERT_EQ(got.size(), want.size());
      ASSERT_EQ(want.size(), 12u);
      for (size_t i = 0; i < want.size(); i++) {
        const QueryEvent& a = *want[i];
        QueryEvent& b = *got[i];
        SCOPED_TRACE(a.digest);
        EXPECT_EQ(b.digest, a.digest);
        EXPECT_EQ(b.query, a.query);
        EXPECT_EQ(b.verb, a.verb);
        EXPECT_EQ(b.tags, a.tags);
        EXPECT_EQ(b.blacklist, a.blacklist);
        EXPECT_EQ(b.Text(), want[i]->Text());
        EXPECT_EQ(b.database, a.database);
        EXPECT_EQ(b.user, a.user);
        EXPECT_EQ(b.action, a.action);
        EXPECT_EQ(b.connectionId, a.connectionId);
        EXPECT_EQ(b.timestamp, a.timestamp);
        EXPECT_EQ(b.duration, a.duration);
      }
      EXPECT_EQ(want[1]->tags, (std::vector<digest::Tag>{{"app", "web"}, {"route", "home"}, {"CID", "77"}}));
      EXPECT_TRUE(want[2]->blacklist);
      EXPECT_EQ(want[8]->digest, "select ? from t");
      EXPECT_EQ(want[10]->digest, "select \"a\" from t");
    }
  }
}

TEST_F(DecoderTest, CompressedConnection) {
  DecoderHarness c;
  c.Resp({Pkt(GreetingV10(5))}, 1);
  c.Req({Pkt(HandshakeResponse41("app", "", 0x20), 1)}, 2);
  c.Resp({Pkt(OkPayload(0, 2, 0), 2)}, 3);
  c.Req({Compressed(Query("SELECT 1 FROM dual WHERE 1 = 1 AND 2 = 2 AND 3 = 3 AND 4 = 4 AND 5 = 5 AND 6 = 6"))}, 10);
  EXPECT_EQ(c.S().Protocol(), ProtocolCompressed);
  c.Resp({Compressed(ResultSet(1, 3, 1))}, 20);
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1]->Digest(), "select ? from dual where ?=? and ?=? and ?=? and ?=? and ?=? and ?=?");
  EXPECT_EQ(ev[1]->Warnings(), 1u);
}

// A client that compresses every packet sends short ones whose zlib stream is as long as the packet, or
// longer: both directions are inflated all the same. A packet that declares a length but holds no zlib stream
// is counted as malformed, and the next whole packet is decoded again.
TEST_F(DecoderTest, CompressedPacketsThatDoNotShrink) {
  const Bytes query = QueryDeflatingToItsOwnSize();
  ASSERT_FALSE(query.empty());
  const Bytes wrapped = Compressed(query);
  ASSERT_TRUE(std::equal(wrapped.begin(), wrapped.begin() + 3, wrapped.begin() + 4));  // equal lengths
  const Bytes answer = Compressed(Pkt(OkPayload(0, 2, 1), 1));
  ASSERT_GT(answer.size() - 7, size_t(answer[4]));  // the stream is longer than the answer

  DecoderHarness c;
  c.Resp({Pkt(GreetingV10(5))}, 1);
  c.Req({Pkt(HandshakeResponse41("app", "", 0x20), 1)}, 2);
  c.Resp({Pkt(OkPayload(0, 2, 0), 2)}, 3);
  c.Req({wrapped}, 10);
  EXPECT_EQ(c.S().Protocol(), ProtocolCompressed);
  c.Resp({answer}, 20);
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1]->Digest(), "select ?");
  EXPECT_EQ(ev[1]->Warnings(), 1u);
  EXPECT_EQ(ev[1]->Duration(), microseconds(10));

  const uint64_t malformed = blindSpotCounters().malformedPackets.load();
  const uint8_t n = static_cast<uint8_t>(query.size());
  c.Req({Cat({{n, 0, 0, 0, n, 0, 0, 0x78, 0x9C}, Bytes(n - 2, 0xEE)})}, 30);
  EXPECT_EQ(blindSpotCounters().malformedPackets.load(), malformed + 1);
  EXPECT_EQ(c.S().Protocol(), ProtocolCompressed);
  c.Req({wrapped}, 40);
  c.Resp({answer}, 45);
  ev = c.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Digest(), "select ?");
}

TEST_F(DecoderTest, NamesAndUsers) {
  EXPECT_FALSE(validDatabaseName("a.b"));
  EXPECT_FALSE(validDatabaseName("ab "));
  EXPECT_FALSE(validDatabaseName(std::string(65, 'a')));
  EXPECT_FALSE(validDatabaseName("caf\xc3\xa9"));
  EXPECT_FALSE(validDatabaseName("\xea\xb0\x80"));  // U+AC00 lies below U+C200
  EXPECT_TRUE(validDatabaseName("\xec\x88\x80"));   // U+C200
  EXPECT_TRUE(validDatabaseName("shop_2"));
  EXPECT_TRUE(validUserName("app_user.1", true));
  EXPECT_FALSE(validUserName("app-user", true));
  EXPECT_TRUE(validUserName("app-user", false));
  EXPECT_EQ(getDB("  use /* c */ `shop`;"), "shop");
}

// Garbage after a valid packet, truncated packets and random bytes: the decoder takes the degraded path
// (what it could not read is counted, no event is made up) and the connection decodes again once cleared.
TEST_F(DecoderTest, HostileBytes) {
  struct Counts {
    uint64_t malformed, resyncs;
  };
  auto counters = [] {
    return Counts{blindSpotCounters().malformedPackets.load(), blindSpotCounters().resynchronisations.load()};
  };
  struct Case {
    const char* name;
    Bytes in;
    bool malformed;  // counted as malformed packets
    bool resync;     // counted as resynchronisations
    size_t events;   // made over the four offers and the end of the connection
  };
  const Case cases[] = {
      // The garbage reads as the header of a 7 MB packet that never ends: only the query is decoded.
      {"garbage after a query", Cat({Query("SELECT 1"), B("garbage")}), false, false, 1},
      {"16 MB length, cut short", {0xFF, 0xFF, 0xFF, 0x00, COM_QUERY}, false, false, 0},
      {"execute without a statement id", Pkt(Cat({{COM_STMT_EXECUTE}, Bytes(3, 0)})), true, true, 0},
      {"change user cut short", Pkt({COM_CHANGE_USER, 'a', 0, 200}), false, true, 0},
      {"init db without a name", Pkt({COM_INIT_DB}), false, true, 0},
      {"compressed zeros", Compressed(Bytes(100, 0)), true, true, 0},
  };
  auto offerFourTimes = [](DecoderHarness& c, const Bytes& in) {
    c.Req({in}, 1);
    c.Resp({in}, 2);
    c.Req({in}, 3);
    c.Resp({Cat({Pkt({1}), Pkt(Bytes(5, 0xFE)), in})}, 4);
  };
  // A new connection on the same record (cleared, as a SYN clears it) decodes its login and statements.
  auto decodesAgain = [](DecoderHarness& c) {
    c.Login(0);
    c.Cycle(Query("SELECT 2"), Pkt(OkPayload(0, 2, 0), 1), 10);
    auto ev = c.Events();
    return ev.size() == 1 && ev[0]->Digest() == "select ?";
  };
  for (const Case& k : cases) {
    DecoderHarness c;
    const Counts before = counters();
    offerFourTimes(c, k.in);
    c.S().OnClear();  // the requests still waiting end with the connection
    const size_t events = c.Events().size();
    const Counts after = counters();
    EXPECT_EQ(after.malformed > before.malformed, k.malformed) << k.name;
    EXPECT_EQ(after.resyncs > before.resyncs, k.resync) << k.name;
    EXPECT_EQ(events, k.events) << k.name;
    EXPECT_TRUE(decodesAgain(c)) << k.name;
  }
  // Random bytes mostly declare packets longer than what follows: the decoder waits for the rest and makes
  // nothing up, and the next connection on the record is decoded.
  uint32_t rng = 12345;
  for (int i = 0; i < 200; i++) {
    Bytes b(1 + (rng % 64));
    for (auto& x : b) x = static_cast<uint8_t>((rng = rng * 1103515245 + 12345) >> 16);
    DecoderHarness c;
    offerFourTimes(c, b);
    EXPECT_LE(c.S().PendingRequests(), 2u) << i;  // at most the two offers from the client wait
    c.S().OnClear();
    EXPECT_LE(c.Events().size(), 2u) << i;
    EXPECT_TRUE(decodesAgain(c)) << i;
  }
}

// While a result set streams, whole row packets are counted in bulk; the counts and the end of the set must
// be what packet-by-packet decoding gives, wherever the response is cut in two.
TEST_F(DecoderTest, RowsCountedInBulkWhateverTheCut) {
  // Column count, one definition and (classic) the EOF after the definitions: rows follow.
  auto head = [](bool deprecateEof) {
    Bytes rs = ResultSet(1, 0, 0, 0, 1, deprecateEof);
    const size_t last = deprecateEof ? 4 + OkPayload(0, 0, 0).size() : 4 + EofPayload(0, 0).size();
    return Bytes(rs.begin(), rs.end() - static_cast<ptrdiff_t>(last));
  };
  auto rows = [](const Bytes& before, const std::vector<Bytes>& payloads) {
    Bytes out = before;
    uint8_t seq = NextSeq(before);
    for (const Bytes& p : payloads) out = Cat({out, Pkt(p, seq++)});
    return out;
  };
  auto okEnd = [](uint16_t warnings, uint16_t status) {
    Bytes ok = OkPayload(0, status, warnings);
    ok[0] = 0xFE;
    return ok;
  };
  const Bytes row = Cat({{3}, B("abc")});
  const Bytes bigFirst = Cat({{0xFE}, Bytes(12, 'x')});  // a row whose first byte is 0xFE (classic: >= 9 bytes)
  const Bytes first = ResultSet(1, 2, 1, SERVER_MORE_RESULTS_EXISTS);
  struct Case {
    const char* name;
    Bytes response;
    uint64_t rows;
    uint32_t warnings;
    uint16_t error;
  };
  const Case cases[] = {
      {"classic EOF", ResultSet(1, 7, 2), 7, 2, 0},
      {"OK under CLIENT_DEPRECATE_EOF", ResultSet(1, 7, 3, 0, 1, true), 7, 3, 0},
      {"row starting with 0xFE", rows(head(false), {row, bigFirst, row, EofPayload(1, 0)}), 3, 1, 0},
      {"empty row", rows(head(false), {row, {}, row, EofPayload(0, 0)}), 3, 0, 0},
      {"error among rows", rows(head(true), {row, row, ErrPayload(1317, "70100", "interrupted")}), 2, 0, 1317},
      {"progress report among rows",
       rows(head(false), {row, Cat({{0xFF}, Le16(0xFFFF), {1, 1, 0, 0, 0, 0, 0}}), row, EofPayload(0, 0)}), 2, 0, 0},
      {"short 0xFE packet ends the rows", rows(head(true), {row, okEnd(4, 0), row}), 1, 4, 0},
      {"more results", Cat({first, ResultSet(1, 3, 2, 0, NextSeq(first))}), 5, 3, 0},
      {"sequence break ends the response", Cat({rows(head(false), {row, row}), Pkt(row, 40), Pkt(row, 41)}), 2, 0, 0},
  };
  for (const Case& c : cases) {
    for (size_t cut = 0; cut < c.response.size(); cut++) {
      SCOPED_TRACE(std::string(c.name) + ", cut at " + std::to_string(cut));
      DecoderHarness conn;
      conn.Req({Query("SELECT c FROM t")}, 10);
      if (cut > 0) conn.Resp({Bytes(c.response.begin(), c.response.begin() + static_cast<ptrdiff_t>(cut))}, 20);
      conn.Resp({Bytes(c.response.begin() + static_cast<ptrdiff_t>(cut), c.response.end())}, 30);
      conn.S().OnClear();
      auto ev = conn.Events();
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0]->RowsSent(), c.rows);
      EXPECT_EQ(ev[0]->Warnings(), c.warnings);
      EXPECT_EQ(ev[0]->errors, c.error);
    }
  }
}

}  // namespace
}  // namespace qm::mysql
