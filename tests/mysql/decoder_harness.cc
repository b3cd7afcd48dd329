/*
 * Wraps byte strings in numbered TCP packets and hands them straight to one connection's decoder,
 * without a capture file. Sequence numbers and pending losses are kept per direction between
 * calls, so calls must follow stream order. Finished events wait in a queue shared with the
 * decoder until Events drains it.
 */
#include "mysql/decoder_harness.h"

#include <utility>

namespace qm::testing {

using std::chrono::microseconds;

DecoderHarness::DecoderHarness(size_t eventCapacity)
    : events_(std::make_shared<mysql::QueryEventQueue>(eventCapacity)), state_(events_) {}

bool DecoderHarness::Send(bool fromClient, const std::vector<Bytes>& segments, int64_t us) {
  const int side = fromClient ? 0 : 1;
  tcp::TcpStream s;
  for (const Bytes& b : segments) {
    capture::TcpPacket p;
    p.Seq = seq_[side];
    p.AckSeq = seq_[1 - side];
    p.IsRequest = fromClient;
    p.TimestampSec = 1700000000;
    // Exchanging with 0 puts the hole on the first segment of this call only; later ones follow on
    // without a gap.
    p.Skip = std::exchange(lost_[side], 0);
    p.AdoptPayload(std::make_shared<const std::vector<uint8_t>>(b));
    seq_[side] += static_cast<uint32_t>(b.size());
    s.packets.push_back(p);
  }
  tcp::TcpReader r(s);
  return fromClient ? state_.OnRequest(microseconds(us), r) : state_.OnResponse(microseconds(us), r);
}

void DecoderHarness::Cycle(const Bytes& req, const Bytes& resp, int64_t us, int64_t answerUs) {
  Client(req, us);
  Server(resp, us + answerUs);
}

// Losing 100 client bytes at the start moves the next client segment to Seq 1100 with Skip 100;
// repeated losses add up.
void DecoderHarness::Lose(bool fromClient, size_t n) {
  seq_[fromClient ? 0 : 1] += static_cast<uint32_t>(n);
  lost_[fromClient ? 0 : 1] += static_cast<uint32_t>(n);
}

// Leaves seq_ and lost_ untouched, so a later Send numbers its segments as if this packet had not
// been offered.
bool DecoderHarness::Offer(const capture::TcpPacket& pk) {
  tcp::TcpStream s;
  s.packets.push_back(pk);
  tcp::TcpReader r(s);
  return pk.IsRequest ? state_.OnRequest(pk.Timestamp(), r) : state_.OnResponse(pk.Timestamp(), r);
}

void DecoderHarness::Login(uint32_t flags) {
  Server(Pkt(GreetingV10(7)), 1);
  Client(Pkt(HandshakeResponse41("app", "shop", flags), 1), 2);
  Server(Pkt(OkPayload(0, 2, 0), 2), 3);
  (void)Events();
}

std::vector<mysql::QueryEventPtr> DecoderHarness::Events() {
  std::vector<mysql::QueryEventPtr> out;
  while (auto e = events_->TryReceive()) out.push_back(*e);
  return out;
}

}  // namespace qm::testing
