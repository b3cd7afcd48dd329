#include <gtest/gtest.h>

#include "tcp/recording_handler.h"
#include "tcp/sniffer.h"

namespace qm::tcp {
namespace {

using qm::testing::CallLog;
using qm::testing::RecordingHandler;
using Calls = std::vector<std::string>;

class OrderingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = std::make_unique<RecordingHandler>(log_);
    handler_ = h.get();
    conn_.handler = std::move(h);
    streamLengthLimit = 400;
  }
  void TearDown() override { streamLengthLimit = 400; }

  // Pushes one packet whose payload lives in a buffer that is overwritten right after the call, as the
  // capture buffer is.
  bool Push(bool request, uint32_t seq, uint32_t ack, std::string payload, int64_t usec = 0, uint16_t flags = 0x18) {
    buffer_ = payload;
    capture::TcpPacket p;
    p.IsRequest = request;
    p.Seq = seq;
    p.AckSeq = ack;
    p.Flags = flags;
    p.TimestampSec = 0;
    p.TimestampUsec = usec;
    p.Payload = capture::Bytes(reinterpret_cast<const uint8_t*>(buffer_.data()), buffer_.size());
    bool bulk = conn_.pushPacket(p, false, true);
    std::fill(buffer_.begin(), buffer_.end(), '#');
    return bulk;
  }
  bool Req(uint32_t seq, uint32_t ack, std::string payload, int64_t usec = 0) {
    return Push(true, seq, ack, std::move(payload), usec);
  }
  bool Resp(uint32_t seq, uint32_t ack, std::string payload, int64_t usec = 0) {
    return Push(false, seq, ack, std::move(payload), usec);
  }

  std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
  RecordingHandler* handler_ = nullptr;
  tcpConnection conn_;
  std::string buffer_;
};

TEST_F(OrderingTest, SinglePacketRequestIsUsedAtOnce) {
  EXPECT_FALSE(Req(100, 500, "SELECT 1", 1));
  EXPECT_EQ(log_->Take(), (Calls{"#0 req SELECT 1 @1"}));
  EXPECT_TRUE(conn_.request.packets.empty());
  EXPECT_EQ(conn_.nextSequenceNumber, 108u);
  EXPECT_FALSE(Resp(500, 108, "OK", 2));
  EXPECT_EQ(log_->Take(), (Calls{"#0 resp OK @2"}));
}

TEST_F(OrderingTest, TwoPacketRequestIsHandedOverWhenTheAnswerStarts) {
  handler_->acceptRequest = [](TcpReader&) { return false; };
  EXPECT_TRUE(Req(100, 500, "SELECT ", 1));
  EXPECT_TRUE(Req(107, 500, "1", 2));
  EXPECT_EQ(log_->Take(), (Calls{"#0 req SELECT  @1"}));
  EXPECT_FALSE(Resp(500, 108, "OK", 3));
  // The queued request (copied, so the reused buffer does not show) with the second packet's time.
  EXPECT_EQ(log_->Take(), (Calls{"#0 req SELECT 1 @2", "#0 resp OK @3"}));
}

TEST_F(OrderingTest, DuplicatesAndRetransmissionsAreDiscarded) {
  handler_->acceptResponse = [](TcpReader&) { return false; };
  Req(100, 500, "Q", 1);
  log_->Take();
  EXPECT_TRUE(Resp(500, 101, "aaa"));
  EXPECT_TRUE(Resp(503, 101, "bbb"));
  EXPECT_FALSE(Resp(503, 101, "bbb"));  // same Seq as a queued one
  EXPECT_EQ(conn_.response.packets.size(), 2u);
  // Retransmission of the last request already handed over.
  handler_->acceptResponse = [](TcpReader&) { return true; };
  conn_.response.packets.clear();
  Req(101, 506, "R", 2);
  log_->Take();
  EXPECT_FALSE(Req(101, 506, "R", 3));
  EXPECT_TRUE(log_->Take().empty());
}

TEST_F(OrderingTest, OutOfOrderSegmentsWaitForTheBytesBeforeThem) {
  handler_->acceptResponse = [](TcpReader&) { return false; };
  Req(1, 100, "Q");
  Resp(100, 2, "aa");
  EXPECT_TRUE(Resp(104, 2, "cc"));  // held: 102..103 are missing
  EXPECT_EQ(conn_.response.packets.size(), 1u);
  EXPECT_TRUE(Resp(102, 2, "bb"));  // fills the hole; the held segment follows it
  ASSERT_EQ(conn_.response.packets.size(), 3u);
  EXPECT_EQ(conn_.response.packets[2].Seq, 104u);
  log_->Take();
  // A segment from before everything is old data now, not a reason to restart the handler.
  EXPECT_FALSE(Resp(50, 2, "zz"));
  EXPECT_TRUE(log_->Take().empty());
  Req(2, 106, "Q2");
  EXPECT_EQ(log_->Take(), (Calls{"#0 resp aabbcc @0", "#0 req Q2 @0"}));
}

TEST_F(OrderingTest, PipelinedAnswersAreDeliveredAndAnswersToNothingSeenDiscarded) {
  Req(100, 500, "Q1");
  Req(102, 500, "Q2");  // the client sent two requests before an answer
  log_->Take();
  EXPECT_FALSE(Resp(500, 99, "X"));  // acknowledges no request byte seen
  EXPECT_TRUE(log_->Take().empty());
  EXPECT_FALSE(Resp(501, 102, "answer to Q1"));  // the server answered Q1 before Q2 reached it
  EXPECT_FALSE(Resp(513, 104, "answer to Q2"));
  // A new acknowledgement starts a new exchange (the decoder matches answers to requests itself).
  EXPECT_EQ(log_->Take(), (Calls{"#0 resp answer to Q1 @0", "#0 resp answer to Q2 @0"}));
  EXPECT_FALSE(Resp(525, 106, "Y"));  // acknowledges request bytes never seen
  for (const auto& call : log_->Take()) EXPECT_EQ(call.find("resp"), std::string::npos) << call;
}

TEST_F(OrderingTest, StreamLengthLimitDropsTheQueuedPayloads) {
  streamLengthLimit = 3;
  handler_->acceptResponse = [](TcpReader&) { return false; };
  Req(1, 100, "Q");
  log_->Take();
  for (uint32_t k = 0; k < 3; k++) EXPECT_TRUE(Resp(100 + k, 2, "x"));
  EXPECT_FALSE(Resp(103, 2, "y"));  // the fourth: discarded, and the queue emptied of payload
  EXPECT_EQ(conn_.response.packets.size(), 3u);
  for (const auto& p : conn_.response.packets) EXPECT_TRUE(p.Payload.empty());
  EXPECT_FALSE(Resp(104, 2, "z"));
  Req(2, 104, "Q2");
  EXPECT_EQ(log_->Take(), (Calls{"#0 resp x @0", "#0 req Q2 @0"}));
}

TEST_F(OrderingTest, SynHandsOverAndClears) {
  handler_->acceptRequest = [](TcpReader&) { return false; };
  Req(1, 100, "ab");
  Req(3, 100, "cd");
  log_->Take();
  EXPECT_FALSE(Push(true, 1000, 0, "", 5, capture::kFlagSYN));
  EXPECT_EQ(log_->Take(), (Calls{"#0 req abcd @0", "#0 clear"}));
  EXPECT_EQ(conn_.nextSequenceNumber, 1001u);
  EXPECT_FALSE(Push(false, 7000, 1001, "", 6, capture::kFlagSYN | capture::kFlagACK));
  EXPECT_EQ(log_->Take(), (Calls{"#0 clear"}));
  Resp(7001, 1001, "greeting");
  EXPECT_EQ(log_->Take(), (Calls{"#0 resp greeting @0"}));
}

TEST_F(OrderingTest, HintIsDeliveredBeforeTheNextExchange) {
  Req(1, 100, "Q");
  log_->Take();
  conn_.setConninfo(MetricAgentData{kAgentDataConninfo, "10.0.0.9:40000", "7\napp\nshop"});
  Resp(100, 2, "A");
  EXPECT_EQ(log_->Take(), (Calls{"#0 info 10.0.0.9:40000", "#0 resp A @0"}));
}

}  // namespace
}  // namespace qm::tcp

namespace qm::tcp {
namespace {

// Reassembly faults of a lossy path, one small exchange each: the handler must see each byte once, in
// order, whatever the segments looked like. The handler keeps what it is offered (as for a response that
// spans segments), so everything shows in the hand-over at the next exchange.
struct Seg {
  bool request;
  uint32_t seq, ack;
  std::string payload;
};
struct ReassemblyCase {
  const char* name;
  std::vector<Seg> segs;
  std::vector<std::string> want;
};

class ReassemblyTest : public ::testing::TestWithParam<ReassemblyCase> {};

TEST_P(ReassemblyTest, EachByteIsHandedOverOnceInOrder) {
  auto log = std::make_shared<qm::testing::CallLog>();
  auto h = std::make_unique<qm::testing::RecordingHandler>(log);
  h->acceptRequest = [](TcpReader&) { return false; };
  h->acceptResponse = [](TcpReader&) { return false; };
  tcpConnection conn;
  conn.handler = std::move(h);
  std::string buffer;
  for (const Seg& s : GetParam().segs) {
    buffer = s.payload;
    capture::TcpPacket p;
    p.IsRequest = s.request;
    p.Seq = s.seq;
    p.AckSeq = s.ack;
    p.Flags = capture::kFlagACK | capture::kFlagPSH;
    p.Payload = capture::Bytes(reinterpret_cast<const uint8_t*>(buffer.data()), buffer.size());
    (void)conn.pushPacket(p, false, true);
    std::fill(buffer.begin(), buffer.end(), '#');  // the capture buffer is reused
  }
  conn.flushPending(false);
  conn.pushFIN(false);
  std::vector<std::string> got;
  for (auto& c : log->Take()) {
    if (c.find(" req ") != std::string::npos || c.find(" resp ") != std::string::npos) {
      got.push_back(c.substr(3, c.find(" @") - 3));
    }
  }
  EXPECT_EQ(got, GetParam().want);
}

const uint32_t kNearWrap = 0xFFFFFFFEu;

INSTANTIATE_TEST_SUITE_P(
    Faults, ReassemblyTest,
    ::testing::Values(
        ReassemblyCase{"retransmission_with_new_bytes",
                       {{true, 1, 500, "Q"}, {false, 500, 2, "abcd"}, {false, 502, 2, "cdef"}, {true, 2, 506, "R"}},
                       {"req Q", "resp abcd", "resp abcdef", "req R"}},
        ReassemblyCase{"old_retransmission_and_duplicate",
                       {{true, 1, 500, "Q"},
                        {false, 500, 2, "ab"},
                        {false, 502, 2, "cd"},
                        {false, 500, 2, "abcd"},
                        {false, 502, 2, "cd"},
                        {true, 2, 504, "R"}},
                       {"req Q", "resp ab", "resp abcd", "req R"}},
        ReassemblyCase{"window_probe_then_longer_resend",
                       {{true, 1, 500, "Q"}, {false, 500, 2, "a"}, {false, 500, 2, "abcd"}, {true, 2, 504, "R"}},
                       {"req Q", "resp a", "resp abcd", "req R"}},
        // One old byte at next-1 from the client while the server answers: not a new request.
        ReassemblyCase{"keepalive_probe_during_a_response",
                       {{true, 1, 500, "Q"},
                        {false, 500, 2, "ab"},
                        {true, 1, 502, "Q"},
                        {false, 502, 2, "cd"},
                        {true, 2, 504, "R"}},
                       {"req Q", "resp ab", "resp abcd", "req R"}},
        ReassemblyCase{"swapped_segments",
                       {{true, 1, 500, "Q"}, {false, 502, 2, "cd"}, {false, 500, 2, "ab"}, {true, 2, 504, "R"}},
                       {"req Q", "resp ab", "resp abcd", "req R"}},
        // The request crosses 2^32: it continues, it does not restart the connection.
        ReassemblyCase{"sequence_wraps",
                       {{true, kNearWrap, 500, "SE"}, {true, 0, 500, "LE"}, {false, 500, 2, "ok"}, {true, 2, 502, "R"}},
                       {"req SE", "req SELE", "resp ok", "req R"}},
        // Bytes 502..503 were never captured; the client's next request acknowledges past them, so the
        // held segment is handed over after the gap (a reader stops at the gap).
        ReassemblyCase{"gap_acknowledged_by_the_peer",
                       {{true, 1, 500, "Q"}, {false, 500, 2, "ab"}, {false, 504, 2, "ef"}, {true, 2, 506, "R"}},
                       {"req Q", "resp ab", "resp ab<2 missing>ef", "req R"}},
        // The connection is picked up in the middle: the response's first bytes were never captured. Its
        // start is no hole to report, as nothing of it was handed over before.
        ReassemblyCase{"hole_before_the_first_bytes_seen",
                       {{true, 1, 500, "Q"}, {false, 504, 2, "ef"}, {true, 2, 506, "R"}},
                       {"req Q", "resp ef", "req R"}},
        // A response that answers no request seen is not handed over: the handler learns of its bytes as a
        // hole before the next answer.
        ReassemblyCase{"answer_to_no_request_seen",
                       {{true, 1, 500, "Q"},
                        {false, 500, 2, "ab"},
                        {false, 502, 9, "cd"},
                        {true, 2, 504, "R"},
                        {false, 504, 3, "ef"},
                        {true, 3, 506, "S"}},
                       {"req Q", "resp ab", "req R", "resp <2 missing>ef", "req S"}}),
    [](const ::testing::TestParamInfo<ReassemblyCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qm::tcp

namespace qm::tcp {
namespace {

TEST_F(OrderingTest, ResponseAfterTheClientsFinIsDelivered) {
  Req(1, 1, "q1");
  Resp(1, 3, "r1");
  Push(true, 3, 3, "quit", 0, capture::kFlagFIN | capture::kFlagACK);
  Resp(3, 8, "late");
  EXPECT_EQ(log_->Take(), (Calls{"#0 req q1 @0", "#0 resp r1 @0", "#0 req quit @0", "#0 resp late @0"}));
}

}  // namespace
}  // namespace qm::tcp

namespace qm::tcp {
namespace {

// Regression: a queue that grew for a long response kept its room (hundreds of packet records) for the
// rest of the connection, so thousands of connections that each once carried a large result held memory
// for nothing. The next exchange gives it back.
TEST_F(OrderingTest, QueueRoomIsGivenBackAfterALongMessage) {
  handler_->acceptResponse = [](TcpReader&) { return false; };
  EXPECT_FALSE(Req(100, 500, "SELECT big", 1));
  uint32_t seq = 500;
  for (int i = 0; i < 300; i++, seq += 4) (void)Resp(seq, 110, "rows", 2);
  EXPECT_GE(conn_.response.packets.capacity(), 300u);
  EXPECT_FALSE(Req(110, seq, "SELECT 1", 3));
  EXPECT_TRUE(conn_.response.packets.empty());
  EXPECT_LE(conn_.response.packets.capacity(), kKeptQueueCapacity);
}

}  // namespace
}  // namespace qm::tcp
