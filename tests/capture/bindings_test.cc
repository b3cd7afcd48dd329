/*
 * Checks how a list of host and port bindings is parsed, resolved and expanded into the endpoints
 * of a device. The fixture replaces the process-wide interface source with three made-up devices,
 * which makes the expected addresses independent of the host, while the last test reads the real
 * interfaces. Endpoint lists are compared as one joined string, so their order counts too.
 */
#include "capture/bindings.h"

#include <gtest/gtest.h>

namespace qm::capture {
namespace {

// An empty list gives an empty string, which is how the tests below express that no endpoint came
// out.
std::string Texts(const std::vector<TcpEndpoint>& eps) {
  std::string out;
  for (const auto& e : eps) out += (out.empty() ? "" : ",") + e.String();
  return out;
}

TEST(BindingsTest, ParseWithoutResolving) {
  auto b = ParseBindings("10.0.0.5:3306,[::1]:3307", false);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->bind, (std::vector<std::string>{"10.0.0.5:3306", "[::1]:3307"}));
  EXPECT_TRUE(b->RequiresIPv6());
  EXPECT_EQ(b->String(), "10.0.0.5:3306,[::1]:3307");
  auto zero = ParseBindings("0:3306", false);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->GetBinds(), "[::]:3306");
  // Without brackets the last colon separates the port: fe80::1:3306 gives host fe80::1 and port
  // 3306, printed with brackets.
  auto unbracketed = ParseBindings("fe80::1:3306", false);
  ASSERT_TRUE(unbracketed);
  EXPECT_EQ(unbracketed->GetBinds(), "[fe80::1]:3306");
  // One bad entry rejects the whole list, as in the third string. The host name fails because
  // resolving is off.
  for (const char* bad : {"1.2.3:3306", "10.0.0.5:70000", "10.0.0.5:3306,bogus", "", "10.0.0.5", "[::1]3306",
                          "10.0.0.5:", "localhost:3306"}) {
    EXPECT_FALSE(ParseBindings(bad, false)) << bad;
  }
}

TEST(BindingsTest, NamespaceForm) {
  auto b = ParseBindings("ns1@(10.0.0.5:3306)", false);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->GetNamespace(), "ns1");
  EXPECT_EQ(b->String(), "ns1@(10.0.0.5:3306)");
  EXPECT_FALSE(SetupNetNamespace(&*b));
  EXPECT_TRUE(SetupNetNamespace(nullptr));
  for (const char* bad : {"ns1@10.0.0.5:3306", "@(10.0.0.5:3306)", "ns1@()", "ns1@(10.0.0.5:3306", "ns1@(x)"}) {
    EXPECT_FALSE(ParseBindings(bad, false)) << bad;
  }
}

TEST(BindingsTest, ResolvingHostNames) {
  auto b = ParseBindings("localhost:3306", true);
  ASSERT_TRUE(b);
  // Searches instead of comparing the whole list, since a host may also resolve localhost to an
  // IPv6 address.
  EXPECT_NE(std::find(b->bind.begin(), b->bind.end(), "127.0.0.1:3306"), b->bind.end());
  EXPECT_FALSE(ParseBindings("no-such-host.invalid:3306", true));
  EXPECT_EQ(splitHostAndPort("db:3306"), (std::pair<std::string, uint16_t>{"db", 3306}));
  EXPECT_EQ(splitHostAndPort("d b:3306").first, "");
}

class DenormalizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Interfaces();
    Interfaces() = [] {
      return Result<std::vector<platform::Interface>>(std::vector<platform::Interface>{
          {"eth0", {"10.0.0.5/24", "fe80::1/64"}}, {"lo", {"127.0.0.1/8", "::1/128"}}, {"down0", {}}});
    };
  }
  // Interfaces() hands out a shared object, so without this the made-up devices would leak into
  // later tests.
  void TearDown() override { Interfaces() = saved_; }
  InterfaceSource saved_;
};

TEST_F(DenormalizeTest, UnspecifiedAddressesExpandPerDevice) {
  EXPECT_EQ(Texts(DenormalizeBindings("0.0.0.0:3306", true, true, "eth0")), "10.0.0.5:3306");
  EXPECT_EQ(Texts(DenormalizeBindings("[::]:3306", true, true, "eth0")), "10.0.0.5:3306,[fe80::1]:3306");
  // With the first flag off, the wildcard yields only the IPv4 address; the line above shows the
  // same binding with it on.
  EXPECT_EQ(Texts(DenormalizeBindings("[::]:3306", false, true, "eth0")), "10.0.0.5:3306");
  // A concrete address is kept even though the device does not have it.
  EXPECT_EQ(Texts(DenormalizeBindings("10.9.9.9:3306", false, true, "lo")), "10.9.9.9:3306");
  EXPECT_EQ(Texts(DenormalizeBindings("[2001:db8::1]:3306", false, true, "eth0")), "");
  // The repeated address and the expanded wildcard all give the same endpoint, which appears once.
  EXPECT_EQ(Texts(DenormalizeBindings("10.0.0.5:3306,10.0.0.5:3306,0.0.0.0:3306", false, true, "eth0")),
            "10.0.0.5:3306");
  // An unknown device, or one without addresses, gives nothing even for a concrete address.
  EXPECT_EQ(Texts(DenormalizeBindings("10.0.0.5:3306", false, true, "nope")), "");
  EXPECT_EQ(Texts(DenormalizeBindings("10.0.0.5:3306", false, true, "down0")), "");
  EXPECT_EQ(Texts(DenormalizeBindings("0.0.0.0:1", false, true, "any")), "10.0.0.5:1,127.0.0.1:1");
  EXPECT_EQ(Texts(DenormalizeBindings("0.0.0.0:1", true, true, kTestDevice)), "127.0.0.1:1");
}

TEST_F(DenormalizeTest, BindingSignature) {
  EXPECT_EQ(computeCurrentBindings({"eth0"}, "10.0.0.5:3306,10.0.0.6:3306", false),
            "eth0-10.0.0.5:3306-10.0.0.6:3306-");
  // No devices given means all of them; down0 has no endpoint and is left out of the signature,
  // though NetworkDevices still lists it.
  EXPECT_EQ(computeCurrentBindings({}, "0.0.0.0:3306", false), "eth0-10.0.0.5:3306-lo-127.0.0.1:3306-");
  EXPECT_EQ(computeCurrentBindings({}, "bogus", false), "");
  auto devs = NetworkDevices();
  ASSERT_TRUE(devs.Ok());
  EXPECT_EQ(*devs, (std::vector<std::string>{"eth0", "lo", "down0"}));
}

TEST(BindingsHostTest, TheHostHasALoopbackDevice) {
  auto devs = NetworkDevices();
  ASSERT_TRUE(devs.Ok()) << devs.Err().Message();
  EXPECT_NE(std::find(devs->begin(), devs->end(), "lo"), devs->end());
  EXPECT_EQ(Texts(DenormalizeBindings("0.0.0.0:3306", false, true, "lo")), "127.0.0.1:3306");
}

}  // namespace
}  // namespace qm::capture
