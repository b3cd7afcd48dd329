// The recorded sessions, decoded end to end: every statement of the scripted session appears exactly once
// with the right identity and results, in every capture mode, plain and compressed alike.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "capture/pcap.h"
#include "log/log.h"
#include "mysql/conn_state.h"
#include "mysql/frames.h"

namespace qm::mysql {
namespace {

// One statement of the scripted session, filled by position from the rows of kSession. An error of
// 0 stands for a statement the server accepted.
struct Expected {
  std::string verb, user, db;
  uint64_t rows;
  uint32_t warnings;
  uint16_t error;
  std::string digest;
};

struct Decoded {
  std::vector<QueryEventPtr> events;
  std::vector<LoginEvent> logins;
};

// With deferDigests the decoder leaves plain statements to the consumer, which digests them as the agent's
// fan-out does.
Decoded Decode(const std::string& path, tcp::CapSyncMode mode, bool deferDigests = false) {
  log::SetLevel(log::kWarn);
  settings().CaptureQueryFulltext = true;
  settings().DeferDigests = deferDigests;
  Decoded out;
  std::mutex loginsMu;  // told from the capture's threads
  // The handler refers to out and loginsMu, which live only as long as this call, so ResetSettings
  // has to come after the capture has ended and before the return.
  settings().LoginEvents = [&](LoginEvent e) {
    std::lock_guard<std::mutex> g(loginsMu);
    out.logins.push_back(e);
  };
  auto events = std::make_shared<QueryEventQueue>(1024);
  const std::string binding = "127.0.0.1:" + std::to_string(qm::testing::ServerPortOf(path));
  auto s =
      tcp::TcpConnectionSniffer::NewTcpDumpSniffer(path, binding, false, true, 0, nullptr, MySQLHandlerFactory(events));
  EXPECT_TRUE(s.Ok()) << s.Err().Message();
  (*s)->SetSyncMode(mode);
  // Takes events while the capture produces them. Only this thread touches out.events until the
  // join, which is why that vector needs no lock, unlike the logins.
  std::thread consumer([&] {
    while (auto e = events->Receive()) {
      FinishDigest(**e);
      out.events.push_back(*e);
    }
  });
  (*s)->Run(100);
  // Closing after Run makes Receive come back empty and so ends the consumer's loop; without it
  // the join would wait forever.
  events->Close();
  consumer.join();
  ResetSettings();
  // Per connection in capture order (connections may interleave differently across modes).
  std::stable_sort(out.events.begin(), out.events.end(), [](const QueryEventPtr& a, const QueryEventPtr& b) {
    // Connection id decides first, then time: (7, t2), (5, t9), (7, t1) becomes (5, t9), (7, t1),
    // (7, t2). Events with equal keys keep their order of arrival, because the sort is stable.
    return a->connectionId != b->connectionId ? a->connectionId < b->connectionId : a->timestamp < b->timestamp;
  });
  return out;
}

// The rows stand in the order Decode sorts by, so the refused login comes last, its connection
// sorting after the main one. null_database is expected while no database is selected. The row
// numbers are affected rows, not returned ones: select count(*) expects 0, and the insert expects
// 3 although its digest shows a single (?).
const std::vector<Expected> kSession = {
    {"login", "app", "null_database", 0, 0, 0, "login"},
    {"create", "app", "null_database", 1, 0, 0, "create database shop"},
    {"select", "app", "null_database", 0, 0, 0, "select database()"},
    {"login", "app", "shop", 0, 0, 0, "login"},  // USE as a client command: COM_INIT_DB
    {"create", "app", "shop", 0, 0, 0, "create table items (id int primary key, name varchar(?), price decimal(?,?))"},
    {"insert", "app", "shop", 3, 0, 0, "insert into items values (?)"},
    {"select", "app", "shop", 0, 0, 0, "select * from items where id in (?)"},
    {"select", "app", "shop", 0, 0, 0, "select name from items where id in (?) order by id"},
    {"select", "app", "shop", 0, 0, 1146, "select * from no_such_table"},
    {"select", "app", "shop", 0, 1, 0, "select cast(? as signed)"},
    {"use", "app", "mysql", 0, 0, 0, "use mysql"},  // USE as a statement
    {"select", "app", "mysql", 0, 0, 0, "select count(*) from user where user=?"},
    {"update", "app", "mysql", 1, 0, 0, "update shop.items set price=price * ? where id=?"},
    {"delete", "app", "mysql", 1, 0, 0, "delete from shop.items where id=?"},
    {"create", "app", "mysql", 0, 0, 0,
     "create procedure shop.two_sets() begin select id from shop.items; select count(*) from shop.items; end"},
    {"call", "app", "mysql", 0, 0, 0, "call shop.two_sets()"},
    {"drop", "app", "mysql", 1, 0, 0, "drop database shop"},
    {"protocol", "app", "mysql", 0, 0, 0, "protocol com_quit"},
    {"login", "unknown_user", "null_database", 0, 0, 1045, "login"},  // the refused login
};

class FixtureTest : public ::testing::TestWithParam<std::tuple<std::string, tcp::CapSyncMode, bool>> {};

TEST_P(FixtureTest, EveryStatementOnceWithItsIdentityAndResults) {
  const auto& [file, mode, deferDigests] = GetParam();
  Decoded d = Decode(std::string(QM_TEST_DATA) + "/" + file, mode, deferDigests);
  // A mismatch must stop the test here, since the loop pairs event i with row i and the checks
  // after it use fixed positions.
  ASSERT_EQ(d.events.size(), kSession.size());
  for (size_t i = 0; i < kSession.size(); i++) {
    const Expected& want = kSession[i];
    QueryEvent& e = *d.events[i];
    SCOPED_TRACE(want.digest);
    EXPECT_EQ(e.Verb(), want.verb);
    EXPECT_EQ(e.User(), want.user);
    EXPECT_EQ(e.Database(), want.db);
    EXPECT_EQ(e.AffectedRows(), want.rows);
    EXPECT_EQ(e.Warnings(), want.warnings);
    EXPECT_EQ(e.errors, want.error);
    EXPECT_EQ(e.Digest(), want.digest);
    // The id is computed from the expected text, so it must agree whether the decoder or the
    // consumer made the digest.
    EXPECT_EQ(e.QueryID(), digest::IDFromString(want.digest));
    EXPECT_EQ(e.Action(), "query");
    EXPECT_NE(e.connectionId, 0u);
    EXPECT_GE(e.Duration().count(), 1000);
  }
  // Positions 0, 3 and the last are the login rows. The text leaves out db= when no database is
  // chosen, and the refused login still names app although its event's user is unknown_user.
  EXPECT_EQ(d.events[0]->Text(), "LOGIN user=app");
  EXPECT_EQ(d.events[3]->Text(), "LOGIN user=app db=shop");
  EXPECT_EQ(d.events.back()->Text(), "LOGIN user=app");
  // One entry for the one refused login; the logins that succeed signal nothing.
  EXPECT_EQ(d.logins, (std::vector<LoginEvent>{LoginFailed}));
}

INSTANTIATE_TEST_SUITE_P(Recorded, FixtureTest,
                         ::testing::Combine(::testing::Values("text_session.pcap", "compressed_session.pcap"),
                                            ::testing::Values(tcp::kCapSync, tcp::kCapAsync, tcp::kCapAuto),
                                            ::testing::Bool()));

// Compares the text of every statement, which the table test does only for logins. Connection ids
// and times are left out, as they belong to each recording.
TEST(FixtureCompare, CompressedGivesTheSameEventsAsPlain) {
  Decoded plain = Decode(std::string(QM_TEST_DATA) + "/text_session.pcap", tcp::kCapSync);
  Decoded packed = Decode(std::string(QM_TEST_DATA) + "/compressed_session.pcap", tcp::kCapSync);
  ASSERT_EQ(plain.events.size(), packed.events.size());
  for (size_t i = 0; i < plain.events.size(); i++) {
    EXPECT_EQ(plain.events[i]->Text(), packed.events[i]->Text());
    EXPECT_EQ(plain.events[i]->QueryID(), packed.events[i]->QueryID());
    EXPECT_EQ(plain.events[i]->Warnings(), packed.events[i]->Warnings());
  }
}

}  // namespace
}  // namespace qm::mysql
