// One connection's decoder driven as the connection layer drives it, for the decoder's tests: each call
// offers the bytes of one or more segments that follow on from those offered before in that direction,
// and bytes lost in between are marked on the next segment, as reassembly marks a hole.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "capture/packet.h"
#include "mysql/conn_state.h"
#include "mysql/frames.h"

namespace qm::testing {

class DecoderHarness {
 public:
  explicit DecoderHarness(size_t eventCapacity = 1000);

  // The segments in one call, one packet each; true when the decoder used them all.
  bool Send(bool fromClient, const std::vector<Bytes>& segments, int64_t us);
  bool Req(const std::vector<Bytes>& segments, int64_t us) { return Send(true, segments, us); }
  bool Resp(const std::vector<Bytes>& segments, int64_t us) { return Send(false, segments, us); }
  // One segment.
  bool Client(const Bytes& b, int64_t us) { return Send(true, {b}, us); }
  bool Server(const Bytes& b, int64_t us) { return Send(false, {b}, us); }
  // A request and, answerUs later, its response.
  void Cycle(const Bytes& req, const Bytes& resp, int64_t us, int64_t answerUs = 10);
  // Bytes sent but never captured: the next segment in that direction follows a hole.
  void Lose(bool fromClient, size_t n);
  // A captured packet as it is (its direction from IsRequest, its time stamp and Skip its own).
  bool Offer(const capture::TcpPacket& pk);
  // A greeting and a login with the given client flags, answered with OK; its events are dropped.
  void Login(uint32_t flags);

  // The events sent since the last call.
  std::vector<mysql::QueryEventPtr> Events();
  mysql::MySQLConnectionState& S() { return state_; }

 private:
  std::shared_ptr<mysql::QueryEventQueue> events_;
  mysql::MySQLConnectionState state_;
  uint32_t seq_[2] = {1000, 90000};  // client, server
  uint32_t lost_[2] = {};
};

}  // namespace qm::testing
