#include "tcp/sniffer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "capture/frames.h"
#include "log/log.h"
#include "log/tempdir.h"
#include "tcp/recording_handler.h"

namespace qm::tcp {
namespace {

using qm::testing::CallLog;
using qm::testing::Frame;
using qm::testing::RecordingHandler;
using qm::testing::Segment;

constexpr uint16_t kServerPort = 3306;

// Builds a capture file of loopback conversations with the server at 127.0.0.1:3306.
class Capture {
 public:
  // A segment from client `c` (127.0.0.c) to the server, or back.
  Capture& Add(uint8_t c, uint16_t clientPort, bool toServer, uint32_t seq, uint32_t ack, std::string payload,
               uint16_t flags = capture::kFlagACK | capture::kFlagPSH) {
    Segment s;
    s.src = toServer ? std::array<uint8_t, 16>{127, 0, 0, c} : std::array<uint8_t, 16>{127, 0, 0, 1};
    s.dst = toServer ? std::array<uint8_t, 16>{127, 0, 0, 1} : std::array<uint8_t, 16>{127, 0, 0, c};
    s.sport = toServer ? clientPort : kServerPort;
    s.dport = toServer ? kServerPort : clientPort;
    s.seq = seq;
    s.ack = ack;
    s.flags = flags;
    s.payload = std::move(payload);
    frames_.push_back({qm::testing::EthernetFrame(s), 1700000000, usec_});
    usec_ += 1000;
    return *this;
  }
  std::string Write() {
    std::string path = dir_.Path("c.pcap");
    qm::testing::WritePcap(path, capture::kLinkEthernet, frames_);
    return path;
  }

 private:
  qm::testing::TempDir dir_;
  std::vector<Frame> frames_;
  int64_t usec_ = 0;
};

struct RunResult {
  std::vector<ConnectionState> events;
  std::vector<std::chrono::nanoseconds> synTimes;
  std::vector<std::string> calls;
  size_t maxQueued = 0;
  unsigned asyncWorkers = 0;
  uint64_t droppedAfterFailure = 0;
};

// Runs a sniffer over the capture and collects what came out.
RunResult RunCapture(const std::string& path, int64_t maxConn, CapSyncMode mode,
                     std::function<void(RecordingHandler&)> configure = nullptr, unsigned workers = 0) {
  auto log = std::make_shared<CallLog>();
  int next = 0;
  // Told from the capture's threads (the workers, in asynchronous mode).
  std::mutex mu;
  RunResult r;
  auto syn = [&](std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> g(mu);
    r.synTimes.push_back(d);
  };
  auto made = TcpConnectionSniffer::NewTcpDumpSniffer(path, "127.0.0.1:3306", false, true, 0, syn, [&] {
    auto h = std::make_unique<RecordingHandler>(log, ++next);
    if (configure) configure(*h);
    return h;
  });
  EXPECT_TRUE(made.Ok()) << made.Err().Message();
  auto s = *made;
  s->SetSyncMode(mode);
  s->SetAsyncWorkers(workers);
  s->ConnectionEvent = [&](ConnectionState e) {
    std::lock_guard<std::mutex> g(mu);
    r.events.push_back(e);
  };
  s->Run(maxConn);
  r.calls = log->Take();
  r.maxQueued = log->maxQueued;
  r.asyncWorkers = s->AsyncWorkers();
  r.droppedAfterFailure = s->DroppedAfterFailure();
  EXPECT_EQ(s->ActiveAsyncConns(), 0);
  return r;
}

// The calls of one handler, in order.
std::vector<std::string> Of(const RunResult& r, int id) {
  std::vector<std::string> out;
  const std::string prefix = "#" + std::to_string(id) + " ";
  for (const auto& c : r.calls) {
    if (c.starts_with(prefix)) out.push_back(c.substr(prefix.size()));
  }
  return out;
}

TEST(SnifferTest, ConnectionKeys) {
  EXPECT_EQ(getTcpConnectionKey("10.0.0.1:3306").key, 0x0100000A0CEAull);
  EXPECT_FALSE(getTcpConnectionKey("10.0.0.1:3306").ipv6);
  KeyResult v6 = getTcpConnectionKey("[2001:db8::1]:3306");
  EXPECT_TRUE(v6.ipv6);
  const uint8_t b[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(v6.key, (ipv6hash48(b) << 16) | 3306);
  EXPECT_EQ(ipv6hash48(b), 0x20010db80001ull ^ 0);  // only b0..b3 and b15 are non-zero here
  EXPECT_EQ(getTcpConnectionKey("nonsense").key, 0u);
}

TEST(SnifferTest, CaptureFilterWithSubsampling) {
  qm::testing::TempDir dir;
  const std::string path = dir.Path("empty.pcap");
  qm::testing::WritePcap(path, capture::kLinkEthernet, {});
  struct Case {
    uint8_t exp;
    std::string binding, want;
  } cases[] = {
      {3, "127.0.0.1:3306",
       "ip and tcp and ((dst host 127.0.0.1 and dst port 3306 and tcp[1]&7=0) or (src host 127.0.0.1 and src port 3306 "
       "and tcp[3]&7=0))"},
      {8, "127.0.0.1:3306",
       "ip and tcp and ((dst host 127.0.0.1 and dst port 3306 and tcp[1]=0) or (src host 127.0.0.1 and src port 3306 "
       "and tcp[3]=0))"},
      {12, "127.0.0.1:3306",
       "ip and tcp and ((dst host 127.0.0.1 and dst port 3306 and tcp[1]=0) or (src host 127.0.0.1 and src port 3306 "
       "and tcp[3]=0))"},
      {0, "127.0.0.1:3306,127.0.0.1:3307",
       "ip and tcp and ((dst host 127.0.0.1 and dst port 3306) or (src host 127.0.0.1 and src port 3306) or (dst host "
       "127.0.0.1 and dst port 3307) or (src host 127.0.0.1 and src port 3307))"},
  };
  for (const Case& c : cases) {
    auto s = TcpConnectionSniffer::NewTcpDumpSniffer(path, c.binding, false, true, c.exp, nullptr, nullptr);
    ASSERT_TRUE(s.Ok()) << s.Err().Message();
    EXPECT_EQ((*s)->Filter(), c.want);
  }
  auto v6 = TcpConnectionSniffer::NewTcpDumpSniffer(path, "[::1]:3306", true, true, 3, nullptr, nullptr);
  ASSERT_TRUE(v6.Ok());
  EXPECT_EQ((*v6)->Filter(),
            "(ip6 or ip) and tcp and ((dst host ::1 and dst port 3306) or (src host ::1 and src port 3306))");
  auto none = TcpConnectionSniffer::NewTcpDumpSniffer(path, "10.9.9.9:1", false, true, 0, nullptr, nullptr);
  ASSERT_TRUE(none.Ok());  // a specific endpoint is kept whatever the device's addresses
  auto bad = TcpConnectionSniffer::NewTcpDumpSniffer("/no/such.pcap", "127.0.0.1:1", false, true, 0, nullptr, nullptr);
  ASSERT_FALSE(bad.Ok());
  EXPECT_TRUE(bad.Err().Message().starts_with("OpenOffline(/no/such.pcap) failed: ")) << bad.Err().Message();
}

TEST(SnifferTest, SynToFirstAnswerIsMeasuredOnce) {
  Capture cap;
  cap.Add(2, 40000, true, 1000, 0, "", capture::kFlagSYN)  // t=0
      .Add(2, 40000, false, 5000, 1001, "", capture::kFlagSYN | capture::kFlagACK)
      .Add(2, 40000, true, 1001, 5001, "", capture::kFlagACK)
      .Add(2, 40000, false, 5001, 1001, "greeting")  // t=3 ms
      .Add(2, 40000, true, 1001, 5009, "login")
      .Add(2, 40000, false, 5009, 1006, "ok")
      .Add(2, 40000, true, 1006, 5011, "", capture::kFlagFIN | capture::kFlagACK)
      .Add(2, 40000, false, 5011, 1007, "", capture::kFlagFIN | capture::kFlagACK);
  for (CapSyncMode mode : {kCapAsync, kCapSync, kCapAuto}) {
    RunResult r = RunCapture(cap.Write(), 10, mode);
    EXPECT_EQ(r.synTimes, (std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(3)})) << int(mode);
    EXPECT_EQ(r.events, (std::vector<ConnectionState>{kConnOpened, kConnClosed}));
    EXPECT_EQ(Of(r, 1),
              (std::vector<std::string>{"clear", "clear", "resp greeting @1700000000003000",
                                        "req login @1700000000004000", "resp ok @1700000000005000", "clear", "gone"}))
        << int(mode);
  }
}

TEST(SnifferTest, AnswerAfterClientDataIsNotMeasured) {
  Capture cap;
  cap.Add(2, 40000, true, 1000, 0, "", capture::kFlagSYN)
      .Add(2, 40000, true, 1001, 5001, "early")
      .Add(2, 40000, false, 5001, 1006, "answer");
  RunResult r = RunCapture(cap.Write(), 10, kCapSync);
  EXPECT_TRUE(r.synTimes.empty());
}

TEST(SnifferTest, MidStreamConnectionsStartAtTheNextRequest) {
  Capture cap;
  cap.Add(3, 40001, false, 9000, 100, "orphan response")  // unknown client: ignored
      .Add(3, 40001, true, 100, 9015, "")                 // bare ack: ignored
      .Add(3, 40001, true, 100, 9015, "request")
      .Add(3, 40001, false, 9015, 107, "answer");
  RunResult r = RunCapture(cap.Write(), 10, kCapSync);
  EXPECT_EQ(r.events, (std::vector<ConnectionState>{kConnOpened}));
  EXPECT_EQ(Of(r, 1), (std::vector<std::string>{"req request @1700000000002000", "resp answer @1700000000003000",
                                                "clear", "gone"}));
}

TEST(SnifferTest, LeastRecentlyUsedConnectionIsEvicted) {
  Capture cap;
  cap.Add(2, 40000, true, 1, 1, "a1")
      .Add(3, 40000, true, 1, 1, "b1")
      .Add(2, 40000, true, 3, 1, "a2")                     // a is now the most recently used
      .Add(4, 40000, true, 1, 1, "c1")                     // evicts b
      .Add(3, 40000, true, 3, 1, "b2")                     // b again: evicts a
      .Add(4, 40000, true, 3, 1, "", capture::kFlagFIN)    // half-closed: still tracked
      .Add(4, 40000, false, 1, 4, "", capture::kFlagFIN)   // closed
      .Add(4, 40000, false, 1, 4, "", capture::kFlagFIN);  // a repeated FIN finds nothing
  for (CapSyncMode mode : {kCapSync, kCapAsync, kCapAuto}) {
    RunResult r = RunCapture(cap.Write(), 2, mode);
    EXPECT_EQ(r.events, (std::vector<ConnectionState>{kConnOpened, kConnOpened, kConnEvicted, kConnOpened, kConnEvicted,
                                                      kConnOpened, kConnClosed}))
        << int(mode);
    // Handler 2 (client b) ended first, then handler 1 (client a). On their own tasks (async) the
    // handlers end in whatever order the tasks finish.
    if (mode == kCapAsync) continue;
    std::vector<std::string> gone;
    for (const auto& c : r.calls) {
      if (c.ends_with(" gone")) gone.push_back(c);
    }
    ASSERT_GE(gone.size(), 2u);
    EXPECT_EQ(gone[0], "#2 gone") << int(mode);
    EXPECT_EQ(gone[1], "#1 gone") << int(mode);
  }
}

// Hostile traffic: duplicates, reordering, a gap, a reset in the middle, and an endless one-way stream that
// the handler never accepts. Memory stays bounded by the stream limit and nothing crashes.
TEST(SnifferTest, HostileTrafficStaysBounded) {
  Capture cap;
  cap.Add(2, 40000, true, 1, 1, "q1").Add(2, 40000, true, 1, 1, "q1");  // duplicate
  cap.Add(2, 40000, false, 500, 3, "r3").Add(2, 40000, false, 480, 3, "r1").Add(2, 40000, false, 490, 3, "r2");
  cap.Add(2, 40000, false, 900, 3, "after a gap");
  cap.Add(2, 40000, true, 3, 1000, "mid").Add(2, 40000, false, 1000, 6, "x", capture::kFlagRST | capture::kFlagACK);
  cap.Add(2, 40000, false, 1001, 6, "after reset");
  for (uint32_t k = 0; k < 3000; k++) cap.Add(5, 41000, true, 10 + k * 100, 77, std::string(100, 'z'));
  for (CapSyncMode mode : {kCapSync, kCapAsync, kCapAuto}) {
    RunResult r = RunCapture(cap.Write(), 4, mode, [](RecordingHandler& h) {
      h.acceptRequest = [](TcpReader&) { return false; };
      h.acceptResponse = [](TcpReader&) { return false; };
    });
    EXPECT_LE(r.maxQueued, 400u) << int(mode);
    EXPECT_EQ(r.events, (std::vector<ConnectionState>{kConnOpened, kConnClosed, kConnOpened})) << int(mode);
  }
}

TEST(SnifferTest, HintsReachKnownAndUnknownConnections) {
  Capture cap;
  cap.Add(2, 40000, true, 1, 1, "q1").Add(2, 40000, false, 1, 3, "r1").Add(2, 40000, true, 3, 2, "q2");
  bool sent = false;
  RunResult r = RunCapture(cap.Write(), 10, kCapSync, [&](RecordingHandler& h) {
    h.onRequestHook = [&](TcpReader&) {
      if (sent) return;
      sent = true;
      TcpConnectionSniffer::MetricAgentConninfoHint({kAgentDataConninfo, "127.0.0.2:40000", "1\nu\nd"});
      TcpConnectionSniffer::MetricAgentConninfoHint({kAgentDataConninfo, "127.0.0.9:50000", "2\nu\nd"});
      TcpConnectionSniffer::MetricAgentConninfoHint({kAgentDataVariable, "127.0.0.2:40000", "x"});
      TcpConnectionSniffer::MetricAgentConninfoHint({kAgentDataConninfo, "1:2", "x"});
    };
  });
  EXPECT_EQ(Of(r, 1),
            (std::vector<std::string>{"req q1 @1700000000000000", "info 127.0.0.2:40000", "resp r1 @1700000000001000",
                                      "req q2 @1700000000002000", "clear", "gone"}));
  // The unknown endpoint got a record (handler 2) without an "opened" event; it is cleared at the end.
  EXPECT_EQ(Of(r, 2), (std::vector<std::string>{"clear", "gone"}));
  EXPECT_EQ(r.events, (std::vector<ConnectionState>{kConnOpened}));
}

TEST(SnifferTest, FailingHandlerOnItsOwnTaskDropsOnlyThatConnection) {
  Capture cap;
  cap.Add(2, 40000, true, 1, 1, "boom").Add(3, 40000, true, 1, 1, "fine").Add(2, 40000, true, 5, 1, "again");
  RunResult r = RunCapture(cap.Write(), 10, kCapAsync, [](RecordingHandler& h) {
    h.acceptRequest = [](TcpReader& rd) {
      if (rd.Stream().packets[0].Payload[0] == 'b') throw std::runtime_error("decoder failed");
      return true;
    };
  });
  std::vector<std::string> fine = Of(r, 2);
  EXPECT_NE(std::find(fine.begin(), fine.end(), "req fine @1700000000001000"), fine.end());
}

TEST(SnifferTest, ZeroMaxConnectionsEndsRunCleanly) {
  Capture cap;
  cap.Add(2, 40000, true, 1, 1, "q");
  RunResult r = RunCapture(cap.Write(), 0, kCapSync);
  EXPECT_TRUE(r.events.empty());
}

}  // namespace
}  // namespace qm::tcp

namespace qm::tcp {
namespace {

// Regression: a connection whose own task failed was removed from the table while the capture task still
// held it; the capture task then handed the next packet to the dropped handler on its own task (a null
// handler: SIGSEGV). Thousands of connections with a handler that always throws make the race certain.
TEST(SnifferTest, FailedConnectionTasksAreDroppedWithoutTouchingTheirState) {
  Capture cap;
  constexpr uint16_t kClients = 2000;
  for (uint16_t k = 0; k < kClients; k++) {
    for (uint32_t round = 0; round < 20; round++) {
      cap.Add(2, static_cast<uint16_t>(10000 + k), true, 1 + round * 4, 100 + round, "boom");
    }
  }
  std::atomic<int> made{0};
  const log::LogLevel level = log::Level();
  log::SetLevel(log::kError);  // one "Recovered from panic" line per connection otherwise
  RunResult r = RunCapture(cap.Write(), 65536, kCapAsync, [&](RecordingHandler& h) {
    made++;
    h.acceptRequest = [](TcpReader&) -> bool { throw std::runtime_error("decoder failed"); };
  });
  // Every connection's first request made a handler; later requests either raced with the failure (and
  // were dropped) or made a fresh record.
  log::SetLevel(level);
  EXPECT_GE(made.load(), int(kClients));
}

// Regression: statistics asked for while Run's end closes the handle reached the library with a closed
// handle. Whatever the timing, the answer is statistics or an error.
TEST(SnifferTest, PacketStatsWhileTheSnifferEnds) {
  Capture cap;
  for (uint32_t k = 0; k < 2000; k++) cap.Add(2, static_cast<uint16_t>(10000 + k % 50), true, 1 + k, 1, "q");
  const std::string path = cap.Write();
  for (int run = 0; run < 20; run++) {
    auto s = *TcpConnectionSniffer::NewTcpDumpSniffer(path, "127.0.0.1:3306", false, true, 0, nullptr, [] {
      return std::make_unique<RecordingHandler>(std::make_shared<CallLog>());
    });
    std::atomic<bool> done{false};
    std::thread asker([&] {
      while (!done.load()) (void)s->GetPacketStats();
    });
    s->Run(100);
    done = true;
    asker.join();
    EXPECT_FALSE(s->GetPacketStats().Ok());
  }
}

}  // namespace
}  // namespace qm::tcp

namespace qm::tcp {
namespace {

// The client closes first with its last command on the FIN; the server still answers, then closes. The
// FIN's payload is decoded and the half-closed connection keeps delivering the server's bytes.
// The text of a "req TEXT @TIME" call, empty for other calls.
std::string RequestText(const std::string& call) {
  if (!call.starts_with("req ")) return "";
  return call.substr(4, call.find(" @") - 4);
}

// The table is reached through a small cache of recent records: many more client endpoints than it has
// entries, interleaved, each reach only their own record; an endpoint that was reset, or evicted, and comes
// back gets a fresh record (a new handler), never the old one.
TEST(SnifferTest, EveryPacketReachesItsOwnRecordAmongManyEndpoints) {
  constexpr int kClients = 150;
  Capture cap;
  for (uint32_t round = 0; round < 2; round++) {
    for (int c = 0; c < kClients; c++) {
      // The second request follows on from the first ("qC.0"), so that no bytes are missing in between.
      const uint32_t seq = 1 + round * static_cast<uint32_t>(fmt::format("q{}.0", c).size());
      cap.Add(2 + c % 100, static_cast<uint16_t>(40000 + c), true, seq, 1, fmt::format("q{}.{}", c, round));
    }
  }
  cap.Add(2, 40000, true, 21, 1, "", capture::kFlagRST | capture::kFlagACK);  // client 0 resets ...
  cap.Add(2, 40000, true, 100, 1, "again");                                   // ... and comes back
  for (CapSyncMode mode : {kCapSync, kCapAsync, kCapAuto}) {
    for (int64_t maxConn : {int64_t{kClients + 10}, int64_t{100}}) {
      SCOPED_TRACE(fmt::format("mode {} max {}", int(mode), maxConn));
      RunResult r = RunCapture(cap.Write(), maxConn, mode);
      // Handler id -> the requests it saw.
      std::map<int, std::vector<std::string>> seen;
      for (int id = 1; id <= 2 * kClients + 1; id++) {
        for (const auto& call : Of(r, id)) {
          if (std::string t = RequestText(call); !t.empty()) seen[id].push_back(t);
        }
      }
      if (maxConn > kClients) {
        // One record per endpoint: handler c+1 saw both of client c's requests and nothing else; the
        // endpoint that came back after its reset has handler kClients+1.
        ASSERT_EQ(seen.size(), size_t{kClients + 1});
        for (int c = 0; c < kClients; c++) {
          EXPECT_EQ(seen[c + 1], (std::vector<std::string>{fmt::format("q{}.0", c), fmt::format("q{}.1", c)})) << c;
        }
        EXPECT_EQ(seen[kClients + 1], std::vector<std::string>{"again"});
      } else {
        // A table of 100: every record of the first round is evicted before its second request, which
        // makes a fresh record; each handler saw exactly one request.
        ASSERT_EQ(seen.size(), size_t{2 * kClients + 1});
        for (const auto& [id, reqs] : seen) EXPECT_EQ(reqs.size(), 1u) << id;
        EXPECT_EQ(seen[2 * kClients + 1], std::vector<std::string>{"again"});
      }
    }
  }
}

TEST(SnifferTest, FinPayloadAndHalfClosedConnections) {
  Capture cap;
  cap.Add(2, 40000, true, 1, 1, "q1")
      .Add(2, 40000, false, 1, 3, "r1")
      .Add(2, 40000, true, 3, 3, "quit", capture::kFlagFIN | capture::kFlagACK | capture::kFlagPSH)
      .Add(2, 40000, false, 3, 8, "late")  // acknowledges the data and the FIN
      .Add(2, 40000, false, 7, 8, "", capture::kFlagFIN | capture::kFlagACK)
      .Add(2, 40000, true, 8, 8, "", capture::kFlagACK);  // the last acknowledgement: nothing left
  for (CapSyncMode mode : {kCapSync, kCapAsync, kCapAuto}) {
    RunResult r = RunCapture(cap.Write(), 10, mode);
    EXPECT_EQ(r.events, (std::vector<ConnectionState>{kConnOpened, kConnClosed})) << int(mode);
    EXPECT_EQ(Of(r, 1),
              (std::vector<std::string>{"req q1 @1700000000000000", "resp r1 @1700000000001000",
                                        "req quit @1700000000002000", "resp late @1700000000003000", "clear", "gone"}))
        << int(mode);
  }
}

}  // namespace
}  // namespace qm::tcp

namespace qm::tcp {
namespace {

// The handlers' threads, seen from inside the handlers.
struct ThreadsSeen {
  std::mutex mu;
  std::set<std::thread::id> ids;
  void Note() {
    std::lock_guard<std::mutex> g(mu);
    ids.insert(std::this_thread::get_id());
  }
};

// Many connections whose requests and answers interleave in the capture: on the worker pool every handler
// sees exactly what it sees on the capture task, in the same order, and all handlers together run on no
// more threads than the pool has workers (not one thread per connection).
TEST(SnifferTest, WorkerPoolKeepsEachConnectionsOrderOnFewThreads) {
  Capture cap;
  constexpr uint16_t kClients = 300;
  constexpr uint32_t kRounds = 12;
  std::vector<uint32_t> clientSeq(kClients, 1), serverSeq(kClients, 1);
  for (uint32_t round = 0; round < kRounds; round++) {
    for (uint16_t k = 0; k < kClients; k++) {
      const uint16_t port = static_cast<uint16_t>(20000 + k);
      const auto host = static_cast<uint8_t>(2 + k % 3);
      const std::string q = fmt::format("q{}.{}", k, round), a = fmt::format("a{}.{}", k, round);
      cap.Add(host, port, true, clientSeq[k], serverSeq[k], q);
      clientSeq[k] += static_cast<uint32_t>(q.size());
      cap.Add(host, port, false, serverSeq[k], clientSeq[k], a);
      serverSeq[k] += static_cast<uint32_t>(a.size());
    }
  }
  const std::string path = cap.Write();
  RunResult sync = RunCapture(path, 1000, kCapSync);
  for (unsigned workers : {1u, 3u}) {
    ThreadsSeen seen;
    RunResult async = RunCapture(
        path, 1000, kCapAsync, [&](RecordingHandler& h) { h.onRequestHook = [&](TcpReader&) { seen.Note(); }; },
        workers);
    EXPECT_EQ(async.asyncWorkers, workers);
    EXPECT_LE(seen.ids.size(), workers);
    EXPECT_EQ(async.events, sync.events);
    for (int id = 1; id <= kClients; id++) {
      std::vector<std::string> calls = Of(async, id);
      ASSERT_EQ(calls, Of(sync, id)) << "connection " << id << " with " << workers << " workers";
      ASSERT_EQ(calls.size(), 2 * kRounds + 2) << id;  // req and resp per round; clear, gone
    }
  }
  EXPECT_EQ(sync.asyncWorkers, 0u);
}

// The capture file ends while the workers are far behind (a slow handler): Run returns only after every
// queued packet has been handed over and every connection has been cleared and released.
TEST(SnifferTest, WorkerPoolDrainsEverythingBeforeRunReturns) {
  Capture cap;
  constexpr uint16_t kClients = 40;
  constexpr uint32_t kRequests = 25;
  for (uint32_t i = 0; i < kRequests; i++) {
    for (uint16_t k = 0; k < kClients; k++) cap.Add(2, static_cast<uint16_t>(30000 + k), true, 1 + i * 2, 1, "qq");
  }
  // A response in two segments that is only handed over when the connection ends.
  cap.Add(9, 40000, true, 1, 1, "req").Add(9, 40000, false, 1, 4, "part1").Add(9, 40000, false, 6, 4, "part2");
  for (CapSyncMode mode : {kCapAsync, kCapAuto}) {
    std::atomic<int> requests{0};
    RunResult r = RunCapture(
        cap.Write(), 1000, mode,
        [&](RecordingHandler& h) {
          h.onRequestHook = [&](TcpReader&) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            requests++;
          };
          h.acceptResponse = [](TcpReader&) { return false; };
        },
        2);
    EXPECT_EQ(requests.load(), int(kClients * kRequests + 1)) << int(mode);
    const std::vector<std::string> last = Of(r, kClients + 1);
    EXPECT_NE(
        std::find_if(last.begin(), last.end(), [](const std::string& c) { return c.starts_with("resp part1part2 @"); }),
        last.end())
        << int(mode);
    size_t cleared = 0, gone = 0;
    for (const auto& c : r.calls) {
      cleared += c.ends_with(" clear");
      gone += c.ends_with(" gone");
    }
    EXPECT_EQ(cleared, kClients + 1u) << int(mode);
    EXPECT_EQ(gone, kClients + 1u) << int(mode);
  }
}

// A handler that fails ends only its connection: every later packet of that client is either handed to
// the fresh record that the next request makes, or dropped and counted; none is lost without a count and
// none reaches the failed handler.
TEST(SnifferTest, WorkerPoolFailureDropsAndCountsTheConnectionsLaterPackets) {
  Capture cap;
  constexpr uint16_t kClients = 500;
  constexpr uint32_t kLater = 6;
  for (uint16_t k = 0; k < kClients; k++) cap.Add(2, static_cast<uint16_t>(10000 + k), true, 1, 1, "boom");
  for (uint32_t i = 0; i < kLater; i++) {
    for (uint16_t k = 0; k < kClients; k++) {
      cap.Add(2, static_cast<uint16_t>(10000 + k), true, 5 + i * 2, 1 + i, "ok");
    }
  }
  const log::LogLevel level = log::Level();
  log::SetLevel(log::kError);  // one "Recovered from panic" line per connection otherwise
  RunResult r = RunCapture(
      cap.Write(), 65536, kCapAsync,
      [](RecordingHandler& h) {
        h.acceptRequest = [](TcpReader& rd) -> bool {
          if (rd.Stream().packets[0].Payload[0] == 'b') throw std::runtime_error("decoder failed");
          return true;
        };
      },
      2);
  log::SetLevel(level);
  const auto handled = std::count_if(r.calls.begin(), r.calls.end(),
                                     [](const std::string& c) { return c.find(" req ok ") != std::string::npos; });
  EXPECT_EQ(uint64_t(handled) + r.droppedAfterFailure, uint64_t(kClients) * kLater);
}

}  // namespace
}  // namespace qm::tcp
