// Logins and identity: authentication exchanges of any plugin followed to the server's answer, user names as
// long as servers allow, changes of user and database. The exchanges are built byte by byte from the protocol
// documentation; tshark's dissector confirms that each crafted conversation reads as intended.
#include <gtest/gtest.h>

#include <utility>

#include "log/log.h"
#include "mysql/conn_state.h"
#include "mysql/conversation.h"

namespace qm::mysql {
namespace {

using namespace qm::testing;

// Repeats a UTF-8 character.
std::string Times(std::string_view ch, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += ch;
  return out;
}

TEST(UserNameTest, LengthsServersAllow) {
  const std::string e = "\xc3\xa9";        // é, 2 bytes
  const std::string han = "\xe4\xb8\xad";  // 中, 3 bytes
  const std::string emoji = "\xf0\x9f\x98\x80";
  struct Case {
    std::string name;
    bool restricted, valid;
  } cases[] = {
      {std::string(16, 'u'), false, true},
      {std::string(17, 'u'), false, true},  // the old limit of 16 bytes refused MySQL 8 and MariaDB names
      {std::string(32, 'u'), false, true},  // MySQL's limit
      {std::string(80, 'u'), false, true},  // MariaDB's limit
      {std::string(81, 'u'), false, false},
      {std::string(80, 'u'), true, true},
      {std::string(81, 'u'), true, false},
      {Times(e, 80), false, true},  // 160 bytes, 80 characters
      {Times(e, 81), false, false},
      {Times(han, 80), false, true},
      {Times(han, 81), false, false},
      {Times(emoji, 1), false, false},  // user names are 3-byte UTF-8: nothing beyond U+FFFF
      {Times(e, 3), true, false},       // the old protocol's names are plain ASCII
      {"a\xc3", false, false},          // cut UTF-8
      {"a\x01"
       "b",
       false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validUserName(c.name, c.restricted), c.valid) << c.name.size() << " bytes: " << c.name;
  }
}

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetLevel(log::kWarn);
    ResetSettings();
    settings().CaptureQueryFulltext = true;
    settings().LoginEvents = [this](LoginEvent e) { logins_.push_back(e); };
  }
  void TearDown() override { ResetSettings(); }
  std::vector<LoginEvent> Logins() { return std::exchange(logins_, {}); }
  std::vector<LoginEvent> logins_;  // the decoder runs on the test's thread
};

Bytes Query(std::string_view sql, uint8_t seq = 0) { return Pkt(Cat({{0x03}, B(sql)}), seq); }
Bytes OkPacket(uint8_t seq) { return Pkt(OkPayload(0, 2, 0), seq); }

// Regression: a user name of more than 16 bytes made the login unrecognised (and the user unknown).
TEST_F(LoginTest, LongAndMultibyteUserNamesLogIn) {
  for (const std::string& user : {std::string(17, 'u'), std::string(32, 'v'), std::string(80, 'w'),
                                  Times("\xc3\xa9", 80), std::string("j\xc3\xbcrgen.m\xc3\xbcller@example.com")}) {
    const std::string path =
        WriteConversation("long-user", {Server(Pkt(GreetingV10(7))), Client(Pkt(HandshakeResponse41(user, "shop"), 1)),
                                        Server(OkPacket(2)), Client(Query("SELECT 1")), Server(OkPacket(1))});
    // tshark shows the name's bytes as ASCII: compared only for names that are.
    if (user.size() == 17 || user.size() == 80) {
      if (auto names = TsharkField(path, "mysql.user")) {
        EXPECT_EQ(*names, std::vector<std::string>{user});
      }
    }
    auto ev = DecodeCapture(path);
    ASSERT_EQ(ev.size(), 2u) << user;
    EXPECT_EQ(ev[0]->Text(), "LOGIN user=" + user + " db=shop");
    EXPECT_EQ(ev[1]->User(), user);
    EXPECT_EQ(ev[1]->Database(), "shop");
  }
}

// Capability flags of a MySQL 8 client and server (protocol 4.1, secure connection, plugin auth with
// length-encoded data, connection attributes, CLIENT_DEPRECATE_EOF).
constexpr uint32_t kCaps8 = 0x0200 | 0x8000 | 0x0001 | 0x0004 | 0x00080000 | 0x00100000 | 0x00200000 | 0x01000000;
constexpr uint32_t kConnectWithDb = 0x0008;

Bytes Greeting8(uint32_t connectionId) {
  return Cat({{10},
              B("8.0.36"),
              {0},
              Le32(connectionId),
              B("abcdefgh"),
              {0},
              Le16(uint16_t(kCaps8 | kConnectWithDb)),
              {255},
              Le16(2),
              Le16(uint16_t((kCaps8 | kConnectWithDb) >> 16)),
              {21},
              Bytes(10, 0),
              B("ijklmnopqrst"),
              {0},
              B("caching_sha2_password"),
              {0}});
}

// A MySQL 8 client's handshake response: 32 bytes of scrambled password for caching_sha2_password.
Bytes HandshakeResponse8(std::string_view user, std::string_view db, std::string_view plugin) {
  const Bytes attrs = Cat({{12}, B("_client_name"), {8}, B("libmysql")});
  return Cat({Le32(kCaps8 | (db.empty() ? 0 : kConnectWithDb)),
              Le32(16777216),
              {255},
              Bytes(23, 0),
              B(user),
              {0},
              {32},
              Bytes(32, 0x5A),
              db.empty() ? Bytes{} : Cat({B(db), {0}}),
              B(plugin),
              {0},
              {uint8_t(attrs.size())},
              attrs});
}

Bytes SwitchTo(std::string_view plugin, const Bytes& data, uint8_t seq) {
  return Pkt(Cat({{0xFE}, B(plugin), {0}, data}), seq);
}
Bytes MoreData(const Bytes& data, uint8_t seq) { return Pkt(Cat({{0x01}, data}), seq); }
const Bytes kPem =
    B("-----BEGIN PUBLIC KEY-----\nMIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA\n-----END PUBLIC KEY-----\n");
const std::string kPassword = "s3cr3t-pw";

struct Exchange {
  const char* name;
  std::vector<Message> rounds;  // after the greeting and the handshake response (sequence ids 0 and 1)
  uint16_t error;
  std::vector<std::string> switchedTo;  // tshark: the auth switch requests' plugin names
};

std::vector<Exchange> Exchanges() {
  const Bytes ok = OkPacket(0), scramble20 = Cat({Bytes(20, 0x33), {0}});
  auto okAt = [](uint8_t seq) { return OkPacket(seq); };
  auto denied = [](uint8_t seq) { return Pkt(ErrPayload(1045, "28000", "Access denied for user"), seq); };
  return {
      {"caching_sha2 fast auth, OK in the same segment", {Server(Cat({MoreData({0x03}, 2), okAt(3)}))}, 0, {}},
      {"caching_sha2 fast auth, OK in its own segment", {Server(MoreData({0x03}, 2)), Server(okAt(3))}, 0, {}},
      {"caching_sha2 full auth with a public key request",
       {Server(MoreData({0x04}, 2)), Client(Pkt({0x02}, 3)), Server(MoreData(kPem, 4)),
        Client(Pkt(Bytes(256, 0x77), 5)), Server(okAt(6))},
       0,
       {}},
      {"caching_sha2 full auth refused",
       {Server(MoreData({0x04}, 2)), Client(Pkt({0x02}, 3)), Server(MoreData(kPem, 4)),
        Client(Pkt(Bytes(256, 0x77), 5)), Server(denied(6))},
       1045,
       {}},
      {"switch to mysql_native_password",
       {Server(SwitchTo("mysql_native_password", scramble20, 2)), Client(Pkt(Bytes(20, 0x44), 3)), Server(okAt(4))},
       0,
       {"mysql_native_password"}},
      {"switch to client_ed25519",
       {Server(SwitchTo("client_ed25519", Bytes(32, 0x55), 2)), Client(Pkt(Bytes(64, 0x66), 3)), Server(okAt(4))},
       0,
       {"client_ed25519"}},
      {"switch to ed25519, refused",
       {Server(SwitchTo("ed25519", Bytes(32, 0x55), 2)), Client(Pkt(Bytes(64, 0x66), 3)), Server(denied(4))},
       1045,
       {"ed25519"}},
      {"switch to sha256_password with a public key request",
       {Server(SwitchTo("sha256_password", scramble20, 2)), Client(Pkt({0x01}, 3)), Server(MoreData(kPem, 4)),
        Client(Pkt(Bytes(256, 0x77), 5)), Server(okAt(6))},
       0,
       {"sha256_password"}},
      {"switch to mysql_clear_password",
       {Server(SwitchTo("mysql_clear_password", {}, 2)), Client(Pkt(Cat({B(kPassword), {0}}), 3)), Server(okAt(4))},
       0,
       {"mysql_clear_password"}},
      {"old switch request to mysql_old_password",
       {Server(Pkt({0xFE}, 2)), Client(Pkt(Cat({Bytes(8, 0x41), {0}}), 3)), Server(okAt(4))},
       0,
       {}},
      {"switch, then more data, then OK",
       {Server(SwitchTo("caching_sha2_password", scramble20, 2)), Client(Pkt(Bytes(32, 0x44), 3)),
        Server(Cat({MoreData({0x03}, 4), okAt(5)}))},
       0,
       {"caching_sha2_password"}},
  };
}

// Regression: only mysql_native_password logins were followed; a MySQL 8 login (caching_sha2_password, auth
// switches, more-data rounds) left the connection's user unknown for its whole life.
TEST_F(LoginTest, AuthenticationExchangesOfAnyPluginAreFollowed) {
  for (const Exchange& x : Exchanges()) {
    SCOPED_TRACE(x.name);
    std::vector<Message> conv = {
        Server(Pkt(Greeting8(31), 0)),
        Client(Pkt(HandshakeResponse8("app_user_of_mysql8", "shop", "caching_sha2_password"), 1))};
    conv.insert(conv.end(), x.rounds.begin(), x.rounds.end());
    conv.push_back(Client(Query("SELECT 1")));
    conv.push_back(Server(OkPacket(1)));
    const std::string path = WriteConversation("auth", conv);
    auto ev = DecodeCapture(path);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0]->Verb(), "login");
    EXPECT_EQ(ev[0]->Text(), "LOGIN user=app_user_of_mysql8 db=shop");
    EXPECT_EQ(ev[0]->Error(), x.error ? std::to_string(x.error) : "");
    EXPECT_EQ(ev[0]->ConnectionId(), "31");
    // The login's time runs to the server's last answer, one millisecond per crafted segment.
    EXPECT_EQ(ev[0]->Duration(), std::chrono::milliseconds(int(x.rounds.size())));
    EXPECT_EQ(ev[1]->Text(), "SELECT 1");
    EXPECT_EQ(ev[1]->User(), x.error ? "unknown_user" : "app_user_of_mysql8");
    EXPECT_EQ(ev[1]->Database(), x.error ? "null_database" : "shop");
    EXPECT_EQ(Logins(), x.error ? std::vector<LoginEvent>{LoginFailed} : std::vector<LoginEvent>{});
    for (auto& e : ev) EXPECT_EQ(e->Text().find(kPassword), std::string::npos);
  }
}

// tshark reads the crafted exchanges as the documentation describes them: one login request each, the auth
// switches to the plugins meant, the client's first answer as auth data, and the refusals' error codes.
// tshark 4.0 follows only one round: it shows a more-data packet as a switch request whose name is raw bytes
// (left out here), reads later client rounds as commands, and takes the one-byte old switch request for a
// malformed packet.
TEST_F(LoginTest, CraftedExchangesDecodeInTshark) {
  std::vector<std::vector<Message>> conversations;
  std::vector<std::string> switched, errors;
  size_t firstClientRounds = 0;
  for (const Exchange& x : Exchanges()) {
    std::vector<Message> conv = {Server(Pkt(Greeting8(31), 0)),
                                 Client(Pkt(HandshakeResponse8("app", "shop", "caching_sha2_password"), 1))};
    conv.insert(conv.end(), x.rounds.begin(), x.rounds.end());
    conversations.push_back(conv);
    switched.insert(switched.end(), x.switchedTo.begin(), x.switchedTo.end());
    const bool oldSwitch = x.rounds[0].bytes == Pkt({0xFE}, 2);
    const bool answered = std::any_of(x.rounds.begin(), x.rounds.end(), [](const Message& m) { return m.fromClient; });
    firstClientRounds += answered && !oldSwitch;
    if (x.error) errors.push_back(std::to_string(x.error));
  }
  const std::string path = WriteConversations("auth-exchanges", conversations);
  auto fields = TsharkFields(
      path, {"mysql.user", "mysql.auth_switch_request.name", "mysql.auth_switch_response.data", "mysql.error_code"});
  if (!fields) GTEST_SKIP() << "tshark is not installed";
  EXPECT_EQ((*fields)[0], std::vector<std::string>(conversations.size(), "app"));
  std::vector<std::string> names;
  for (const std::string& n : (*fields)[1]) {
    if (n.empty() || n[0] != 0x01) names.push_back(n);
  }
  EXPECT_EQ(names, switched);
  EXPECT_EQ((*fields)[2].size(), firstClientRounds);
  EXPECT_EQ((*fields)[3], errors);
  // The same file through the decoder: one login event per connection, with the error where refused.
  auto ev = DecodeCapture(path);
  ASSERT_EQ(ev.size(), conversations.size());
  std::vector<std::string> decodedErrors;
  for (auto& e : ev) {
    if (!e->Error().empty()) decodedErrors.push_back(e->Error());
  }
  EXPECT_EQ(decodedErrors, errors);
}

Bytes ChangeUser(std::string_view user, std::string_view db, std::string_view plugin, const Bytes& authData) {
  const Bytes attrs = Cat({{4}, B("_pid"), {3}, B("123")});
  return Pkt(Cat({{0x11},
                  B(user),
                  {0},
                  {uint8_t(authData.size())},
                  authData,
                  B(db),
                  {0},
                  Le16(45),
                  B(plugin),
                  {0},
                  {uint8_t(attrs.size())},
                  attrs}));
}

// A connection logged in as app/shop with connection id 31; the rest follows.
std::vector<Message> LoggedIn(std::vector<Message> rest) {
  std::vector<Message> conv = {Server(Pkt(Greeting8(31), 0)),
                               Client(Pkt(HandshakeResponse8("app", "shop", "caching_sha2_password"), 1)),
                               Server(Cat({MoreData({0x03}, 2), OkPacket(3)}))};
  conv.insert(conv.end(), rest.begin(), rest.end());
  conv.push_back(Client(Query("SELECT 1")));
  conv.push_back(Server(OkPacket(1)));
  return conv;
}

// Regression: a COM_CHANGE_USER answered by an auth switch made two events, other plugins than
// mysql_native_password were not followed, an ERR went unreported, and a success dropped the connection id.
TEST_F(LoginTest, ChangeUserIsOneEventFollowedLikeALogin) {
  struct Case {
    const char* name;
    std::vector<Message> exchange;
    uint16_t error;
  } cases[] = {
      {"mysql_native_password, OK at once",
       {Client(ChangeUser("bob", "crm", "mysql_native_password", Bytes(20, 0x21))), Server(OkPacket(1))},
       0},
      {"switched to mysql_native_password",
       {Client(ChangeUser("bob", "crm", "caching_sha2_password", Bytes(32, 0x21))),
        Server(SwitchTo("mysql_native_password", Cat({Bytes(20, 0x33), {0}}), 1)), Client(Pkt(Bytes(20, 0x44), 2)),
        Server(OkPacket(3))},
       0},
      {"caching_sha2_password full authentication",
       {Client(ChangeUser("bob", "crm", "caching_sha2_password", Bytes(32, 0x21))), Server(MoreData({0x04}, 1)),
        Client(Pkt({0x02}, 2)), Server(MoreData(kPem, 3)), Client(Pkt(Bytes(256, 0x77), 4)), Server(OkPacket(5))},
       0},
      {"client_ed25519, refused",
       {Client(ChangeUser("bob", "crm", "client_ed25519", {})), Server(SwitchTo("client_ed25519", Bytes(32, 0x55), 1)),
        Client(Pkt(Bytes(64, 0x66), 2)), Server(Pkt(ErrPayload(1045, "28000", "Access denied for user 'bob'"), 3))},
       1045},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ev = DecodeCapture(WriteConversation("change-user", LoggedIn(c.exchange)));
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[1]->Digest(), "protocol com_change_user");
    EXPECT_EQ(ev[1]->Error(), c.error ? std::to_string(c.error) : "");
    EXPECT_EQ(ev[1]->ConnectionId(), "31");
    EXPECT_EQ(ev[2]->ConnectionId(), "31");  // the server keeps its thread
    EXPECT_EQ(ev[2]->User(), c.error ? "app" : "bob");
    EXPECT_EQ(ev[2]->Database(), c.error ? "shop" : "crm");
    EXPECT_EQ(Logins(), c.error ? std::vector<LoginEvent>{LoginFailed} : std::vector<LoginEvent>{});
  }
}

// Regression: a refused COM_INIT_DB was reported as a refused login: the user became unknown_user and a
// login failure was signalled.
TEST_F(LoginTest, FailedInitDbIsAFailedCommand) {
  const auto initDb = [](std::string_view db) { return Pkt(Cat({{0x02}, B(db)})); };
  auto ev = DecodeCapture(WriteConversation(
      "init-db",
      LoggedIn({Client(initDb("nosuch")), Server(Pkt(ErrPayload(1049, "42000", "Unknown database"), 1)),
                Client(Query("SELECT 2")), Server(OkPacket(1)), Client(initDb("crm")), Server(OkPacket(1))})));
  ASSERT_EQ(ev.size(), 5u);
  EXPECT_EQ(ev[1]->Error(), "1049");
  EXPECT_EQ(ev[1]->Digest(), "protocol com_init_db");
  EXPECT_EQ(ev[1]->Verb(), "protocol");
  EXPECT_EQ(ev[2]->User(), "app");
  EXPECT_EQ(ev[2]->Database(), "shop");
  EXPECT_EQ(ev[3]->Text(), "LOGIN user=app db=crm");
  EXPECT_EQ(ev[4]->Database(), "crm");
  EXPECT_TRUE(Logins().empty());
}

// Executions under CLIENT_QUERY_ATTRIBUTES (MySQL 8.0.23 and later) send a parameter count and a name per
// parameter; extra values are attributes. The capability comes from the handshake.
TEST_F(LoginTest, ExecuteWithQueryAttributesIsRebuilt) {
  constexpr uint32_t kQueryAttributes = 1u << 27;
  Bytes greeting = Greeting8(5), response = HandshakeResponse8("app", "shop", "caching_sha2_password");
  greeting[1 + 7 + 4 + 8 + 1 + 2 + 1 + 2 + 1] |= kQueryAttributes >> 24;  // the upper capability bytes' high byte
  response[3] |= kQueryAttributes >> 24;
  const Bytes paramDef =
      Cat({{3}, B("def"), {0}, {0}, {0}, {1}, B("?"), {0}, {0x0C}, Le16(63), Le32(0), {0x08}, Le16(0), {0}, Le16(0)});
  const Bytes execute = Pkt(Cat({{0x17},
                                 Le32(1),
                                 {0},
                                 Le32(1),
                                 {2, 0x00, 0x01, 0x08, 0x00, 0, 0xFE, 0x00, 5},
                                 B("trace"),  // count, bitmap, bound, types and names
                                 Le32(42),
                                 Le32(0),
                                 {3},
                                 B("xyz")}));
  const std::string path = WriteConversation(
      "query-attributes",
      {Server(Pkt(greeting, 0)), Client(Pkt(response, 1)), Server(Cat({MoreData({0x03}, 2), OkPacket(3)})),
       Client(Pkt(Cat({{0x16}, B("SELECT * FROM t WHERE id = ?")}))),
       Server(Cat({Pkt(Cat({{0}, Le32(1), Le16(0), Le16(1), {0}, Le16(0)}), 1), Pkt(paramDef, 2)})), Client(execute),
       Server(OkPacket(1))});
  auto ev = DecodeCapture(path);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[2]->Action(), "execute");
  EXPECT_EQ(ev[2]->Text(), "SELECT * FROM t WHERE id = 42");
  // tshark confirms that both sides set the capability; its 4.0 dissector does not read the execute's
  // attribute layout itself.
  if (auto f = TsharkField(path, "mysql.caps.query_attrs")) {
    EXPECT_EQ(f->size(), 2u);
  }
}

}  // namespace
}  // namespace qm::mysql
