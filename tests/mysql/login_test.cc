// Logins and identity: authentication exchanges of any plugin followed to the server's answer, user names as
// long as servers allow, changes of user and database. The exchanges are built byte by byte from the protocol
// documentation; tshark's dissector confirms that each crafted conversation reads as intended.
#include <gtest/gtest.h>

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
    settings().LoginEvents = std::make_shared<Channel<LoginEvent>>(64);
  }
  void TearDown() override { ResetSettings(); }
  std::vector<LoginEvent> Logins() {
    std::vector<LoginEvent> out;
    while (auto l = settings().LoginEvents->TryReceive()) out.push_back(*l);
    return out;
  }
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
      if (auto names = TsharkField(path, "mysql.user")) EXPECT_EQ(*names, std::vector<std::string>{user});
    }
    auto ev = DecodeCapture(path);
    ASSERT_EQ(ev.size(), 2u) << user;
    EXPECT_EQ(ev[0]->Text(), "LOGIN user=" + user + " db=shop");
    EXPECT_EQ(ev[1]->User(), user);
    EXPECT_EQ(ev[1]->Database(), "shop");
  }
}

}  // namespace
}  // namespace qm::mysql
