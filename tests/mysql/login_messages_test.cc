/*
 * Feeds hand-built payloads, without packet headers, straight to the parsers of the server's
 * greeting, the handshake response, COM_CHANGE_USER and COM_INIT_DB. The tables mix messages that
 * must parse with near misses that must be refused. Greetings are checked for type and connection
 * id in either case, while the other parsers' output is compared only when they accept the
 * payload.
 */
#include "mysql/login_messages.h"

#include <gtest/gtest.h>

#include "mysql/capabilities.h"
#include "mysql/frames.h"

namespace qm::mysql {
namespace {

using namespace qm::testing;

TEST(LoginMessagesTest, Greetings) {
  struct Case {
    const char* name;
    Bytes payload;
    MySQLHandshakeType type;
    uint32_t id;
  };
  const Bytes v10 = GreetingV10(42);
  // A refused greeting must also give id 0. Error 1129 has a type of its own while 1040 has none,
  // and the version 11 row changes only the first byte of v10, so nothing but the version can
  // cause its refusal.
  const Case cases[] = {
      {"version 10", v10, HandshakeTypeV10, 42},
      {"version 9", Cat({{9}, B("3.22"), {0}, Le32(7), B("scramble"), {0}}), HandshakeTypeV9, 7},
      {"version 9 with bytes after the scramble", Cat({{9}, B("3.22"), {0}, Le32(7), B("scr"), {0, 1}}),
       HandshakeTypeNone, 0},
      {"connection id 0", GreetingV10(0), HandshakeTypeNone, 0},
      {"version 10 cut after the id", Bytes(v10.begin(), v10.begin() + 20), HandshakeTypeNone, 0},
      {"version text without an end", Cat({{10}, B("10.11.0-MariaDB-and-more")}), HandshakeTypeNone, 0},
      {"blocked host", ErrPayload(1129, "", "Host '10.0.0.1' is blocked"), HandshakeTypeBlocked, 0},
      {"another error", ErrPayload(1040, "08004", "Too many connections"), HandshakeTypeNone, 0},
      {"protocol version 11", Cat({{11}, Bytes(v10.begin() + 1, v10.end())}), HandshakeTypeNone, 0},
  };
  for (const Case& c : cases) {
    const WelcomeResult w = ParseGreeting(c.payload);
    EXPECT_EQ(w.type, c.type) << c.name;
    EXPECT_EQ(w.connectionId, c.id) << c.name;
  }
  // A MariaDB greeting carries the server's flags and its extended ones.
  const WelcomeResult w = ParseGreeting(v10);
  ASSERT_TRUE(w.haveCapabilities);
  // GreetingV10 sends 0xF7FE as the low half of the flags: bit 0, CLIENT_MYSQL, is clear, and
  // 0x0200, protocol 4.1, is set.
  EXPECT_FALSE(w.serverCapabilities & CLIENT_MYSQL);
  EXPECT_TRUE(w.serverCapabilities & CLIENT_PROTOCOL_41_FLAG);
}

TEST(LoginMessagesTest, HandshakeResponses) {
  // The old layout has two bytes of flags and three of packet size, where 4.1 has four of each.
  const Bytes oldFixed = Cat({Le16(0x0001 | CLIENT_CONNECT_WITH_DB_FLAG), {0, 0, 1}});
  struct Case {
    const char* name;
    Bytes payload;
    bool ok;
    std::string user, database;
  };
  // A missing database comes out in two ways: empty when a 4.1 response does not set the flag,
  // null_database when the flag is set with an empty name or the protocol is the old one. Zeros
  // after the last field are accepted, a 7 is not. The attributes take 4 bytes, so a length of 9
  // runs past the end. Twenty bytes of 0x02 set 0x0200 and so claim 4.1, whose fixed part needs 4
  // + 4 + 1 + 23 = 32.
  const Case cases[] = {
      {"4.1 with a database", HandshakeResponse41("app", "shop"), true, "app", "shop"},
      {"4.1 without", HandshakeResponse41("app", ""), true, "app", ""},
      {"4.1 with an empty database", Cat({HandshakeResponse41("app", "", CLIENT_CONNECT_WITH_DB_FLAG), {0}}), true,
       "app", "null_database"},
      {"plugin name", Cat({HandshakeResponse41("app", "", CLIENT_PLUGIN_AUTH), B("mysql_native_password"), {0}}), true,
       "app", ""},
      {"attributes", Cat({HandshakeResponse41("app", "", CLIENT_CONNECT_ATTRS), {4}, {1, 'k', 1, 'v'}}), true, "app",
       ""},
      {"attributes longer than the packet",
       Cat({HandshakeResponse41("app", "", CLIENT_CONNECT_ATTRS), {9}, {1, 'k', 1, 'v'}}), false, "", ""},
      {"trailing bytes", Cat({HandshakeResponse41("app", "shop"), {7}}), false, "", ""},
      {"trailing zeros", Cat({HandshakeResponse41("app", "shop"), {0, 0}}), true, "app", "shop"},
      {"database with a dot", HandshakeResponse41("app", "a.b"), false, "", ""},
      {"user with a control byte", HandshakeResponse41("a\x01p", ""), false, "", ""},
      {"cut in the fixed part", Bytes(20, 0x02), false, "", ""},
      {"old protocol", Cat({oldFixed, B("bob"), {0}, B("scramble"), {0}, B("db")}), true, "bob", "db"},
      {"old protocol, no database", Cat({Le16(0x0001), {0, 0, 1}, B("bob"), {0}}), true, "bob", "null_database"},
      {"old protocol, user outside ASCII letters", Cat({oldFixed, B("b-b"), {0}, {0}, B("db")}), false, "", ""},
      {"old protocol with a 4.1-only flag", Cat({Le16(0x8001), {0, 0, 1}, B("bob"), {0}}), false, "", ""},
  };
  for (const Case& c : cases) {
    handshakeResponsePacket hs;
    // A refusal may be any result other than kDone; which one is not checked.
    EXPECT_EQ(ParseHandshakeResponse(c.payload, hs) == Parsed::kDone, c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(hs.user, c.user) << c.name;
    EXPECT_EQ(hs.database, c.database) << c.name;
  }
}

TEST(LoginMessagesTest, ChangeUserAndInitDb) {
  // Stops right before the database name, so the rows built on it differ only in what follows.
  const Bytes head = Cat({{0x11}, B("bob"), {0}, {20}, Bytes(20, 0xAB)});
  struct Case {
    const char* name;
    Bytes payload;
    bool ok;
    std::string database;
  };
  // The character set must have both its bytes; the plugin name after it may be absent but not in
  // capitals. The last row is otherwise complete, with empty password data and database, so only
  // its command byte 0x03 can cause the refusal.
  const Case cases[] = {
      {"with a plugin", Cat({head, B("shop"), {0}, Le16(33), B("mysql_native_password"), {0}}), true, "shop"},
      {"character set only", Cat({head, B("shop"), {0}, Le16(33)}), true, "shop"},
      {"no database", Cat({head, {0}, Le16(33)}), true, "null_database"},
      {"one byte of character set", Cat({head, B("shop"), {0}, {33}}), false, ""},
      {"nothing after the database", Cat({head, B("shop"), {0}}), false, ""},
      {"plugin name in capitals", Cat({head, B("shop"), {0}, Le16(33), B("NATIVE"), {0}}), false, ""},
      {"scramble longer than the packet", Cat({{0x11}, B("bob"), {0}, {50}, Bytes(20, 0xAB)}), false, ""},
      {"not COM_CHANGE_USER", Cat({{0x03}, B("bob"), {0}, {0}, {0}, Le16(33)}), false, ""},
  };
  for (const Case& c : cases) {
    changeUserRequestPacket req;
    EXPECT_EQ(ParseChangeUser(c.payload, req) == Parsed::kDone, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(req.database, c.database) << c.name;
    }
  }
  std::string db;
  // The name runs to the end of the packet, without a terminator. Refusals must be exactly
  // kMalformed here: for a command byte with no name, a slash in the name, and a different
  // command.
  EXPECT_EQ(ParseInitDb(Cat({{0x02}, B("shop")}), db), Parsed::kDone);
  EXPECT_EQ(db, "shop");
  EXPECT_EQ(ParseInitDb(Bytes{0x02}, db), Parsed::kMalformed);
  EXPECT_EQ(ParseInitDb(Cat({{0x02}, B("a/b")}), db), Parsed::kMalformed);
  EXPECT_EQ(ParseInitDb(Cat({{0x03}, B("shop")}), db), Parsed::kMalformed);
}

}  // namespace
}  // namespace qm::mysql
