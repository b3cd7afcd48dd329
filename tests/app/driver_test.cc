// The driver's start banner and the debug-query ids the start-up derives from the options.
#include "app/driver.h"

#include <gtest/gtest.h>

#include "app/options.h"

namespace qm::app {
namespace {

TEST(StartBanner, ShowsIpv6DecisionAndSubsampling) {
  struct Case {
    std::string ipv6Option;
    bool ipv6Enabled;
    unsigned long subsampling;
    std::string wantIpv6, wantSending;
  };
  const Case cases[] = {
      {"auto", false, 0, "(IPv6 auto->disabled)", "maxDigestSlots=5000, sending to"},
      {"true", true, 0, "(IPv6 enabled)", "maxDigestSlots=5000, sending to"},
      {"auto", true, 3, "(IPv6 auto->enabled)", "maxDigestSlots=5000, subsampling 2**3, sending to"},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    SetIdentity(cfg);
    AgentOptions a;
    ASSERT_FALSE(a.supportIpv6.Set(c.ipv6Option));
    a.ipv6Enabled = c.ipv6Enabled;
    a.captureSubsampling = c.subsampling;
    a.hostId = 9;
    a.rawBinding = "127.0.0.1:3306";
    const std::string banner = StartBanner(cfg, a);
    EXPECT_NE(banner.find("qm-mysql-query version 1.6.687 (sync/1) on host 9 starting, binding to 127.0.0.1:3306 "),
              std::string::npos)
        << banner;
    EXPECT_NE(banner.find(c.wantIpv6), std::string::npos) << banner;
    EXPECT_NE(banner.find(c.wantSending), std::string::npos) << banner;
    EXPECT_NE(banner.find("sending to 127.0.0.1:8032 and https://api.quillmere.com/api"), std::string::npos) << banner;
  }
}

TEST(ParseDebugQueries, SplitsAtBlanksOnly) {
  struct Case {
    std::string text;
    std::map<uint64_t, bool> want;
  };
  const Case cases[] = {
      {"", {}},
      {"1 2", {{1, true}, {2, true}}},
      {"  18446744073709551615  ", {{18446744073709551615ULL, true}}},
      {"1,2", {}},                                // commas do not separate: one unreadable piece
      {"7 x 18446744073709551616", {{7, true}}},  // out of range and not a number are skipped
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDebugQueries(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace qm::app
