// Connections whose start was not captured: the recorded sessions with each connection's greeting and login
// cut off, as when the agent starts while a pool holds its connections open. Every later statement must
// decode as it does with the whole connection seen (the framing and capabilities inferred from traffic).
#include <gtest/gtest.h>

#include <map>

#include "capture/pcap.h"
#include "log/log.h"
#include "mysql/conn_state.h"
#include "mysql/decoder_harness.h"

namespace qm::mysql {
namespace {

struct Connection {
  qm::testing::DecoderHarness decoder{10000};
  int clientSegments = 0;
  bool started = false;
};

// Feeds every captured segment to the decoder of its connection, skipping each connection's segments up to
// its client's segment number `firstClientSegment` (0: nothing skipped). Events per client port.
std::map<uint16_t, std::vector<QueryEventPtr>> Decode(const std::string& path, int firstClientSegment) {
  const uint16_t serverPort = qm::testing::ServerPortOf(path);
  std::map<uint16_t, Connection> conns;
  auto pcap = std::move(capture::Pcap::OpenOffline(path)).Value();
  pcap->LoopWithCallbackAllocless(-1, [&](capture::TcpPacket& pk) {
    if (pk.Payload.empty()) return false;
    const bool fromClient = pk.Dest == serverPort;
    Connection& c = conns[fromClient ? pk.Source : pk.Dest];
    if (fromClient && ++c.clientSegments > firstClientSegment) c.started = true;
    if (!c.started) return false;
    pk.IsRequest = fromClient;
    (void)c.decoder.Offer(pk);
    return false;
  });
  std::map<uint16_t, std::vector<QueryEventPtr>> out;
  for (auto& [port, c] : conns) {
    c.decoder.S().OnClear();
    out[port] = c.decoder.Events();
  }
  return out;
}

// What must not depend on having seen the login (the user of a COM_INIT_DB's text does).
std::string Identity(QueryEvent& e) {
  return fmt::format("{}|{}|{}|{}|{:016x}|rows={} sent={} warn={} err={}", e.Action(), e.Verb(),
                     e.Verb() == "login" ? "" : e.Text(), e.Digest(), e.QueryID(), e.AffectedRows(), e.RowsSent(),
                     e.Warnings(), e.errors);
}

class LateStartTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    log::SetLevel(log::kWarn);
    ResetSettings();
    settings().CaptureQueryFulltext = true;
  }
  void TearDown() override { ResetSettings(); }
};

TEST_P(LateStartTest, StatementsAfterTheMissedLoginDecodeAsWithIt) {
  const std::string path = std::string(QM_TEST_DATA) + "/" + GetParam();
  auto whole = Decode(path, 0);
  // Cut after the handshake response, and after some commands more: every statement from the first
  // command captured on is decoded as in the whole run. (Prepared statements whose prepare was cut off
  // are unknown statements: that session is cut after its login only.)
  const int maxCut = GetParam() == "prepared_session.pcap" ? 1 : 4;
  for (int cut = 1; cut <= maxCut; cut++) {
    auto late = Decode(path, cut);
    size_t compared = 0;
    for (auto& [port, events] : late) {
      std::vector<std::string> want, got;
      for (auto& e : whole[port]) want.push_back(Identity(*e));
      for (auto& e : events) got.push_back(Identity(*e));
      ASSERT_LE(got.size(), want.size());
      want.erase(want.begin(), want.end() - static_cast<ptrdiff_t>(got.size()));
      EXPECT_EQ(got, want) << GetParam() << " client port " << port << " cut " << cut;
      // At most the login and one event per skipped command is missing.
      EXPECT_GE(got.size() + static_cast<size_t>(cut) + 1, whole[port].size()) << port << " cut " << cut;
      compared += got.size();
    }
    EXPECT_GT(compared, 5u);
  }
}

INSTANTIATE_TEST_SUITE_P(Recorded, LateStartTest,
                         ::testing::Values("text_session.pcap", "compressed_session.pcap", "prepared_session.pcap"));

}  // namespace
}  // namespace qm::mysql
