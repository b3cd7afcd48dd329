// The sibling link against a real Unix-socket peer in a temporary directory: the sibling absent and then
// appearing, the sibling going away and coming back, records both ways, the function exit codes, and a stop
// that is prompt whatever the link is doing. The record encoding is a line format here (one sample text per
// line out, "type<TAB>name<TAB>value" lines in), so that these tests exercise the connection machinery alone.
#include "link/agent_link.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "link/record_stream.h"
#include "log/log.h"
#include "log/log_capture.h"
#include "log/tempdir.h"

namespace qm::link {
namespace {

using namespace std::chrono_literals;
using platform::LocalConn;

using CaptureSink = qm::testing::LogCapture;

// Reads one line (without its end) from a connection; none at the end of the stream.
std::optional<std::string> ReadLine(LocalConn& c, std::string& buf) {
  for (;;) {
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return line;
    }
    uint8_t chunk[256];
    auto n = c.Read(chunk);
    if (!n.Ok()) return std::nullopt;
    buf.append(reinterpret_cast<const char*>(chunk), *n);
  }
}

class LineWriter : public SampleWriter {
 public:
  explicit LineWriter(LocalConn& c) : c_(c) {}
  Error Write(const api::QuerySample& s) override { return c_.Write(s.Text + "\n"); }

 private:
  LocalConn& c_;
};

class LineReader : public AgentDataReader {
 public:
  explicit LineReader(LocalConn& c) : c_(c) {}
  Result<MetricAgentData> Read() override {
    auto line = ReadLine(c_, buf_);
    if (!line) return Error::Eof();
    const size_t t1 = line->find('\t'), t2 = line->find('\t', t1 + 1);
    if (t1 == std::string::npos || t2 == std::string::npos) return Error("malformed line");
    return MetricAgentData{uint8_t(std::stoi(line->substr(0, t1))), line->substr(t1 + 1, t2 - t1 - 1),
                           line->substr(t2 + 1)};
  }

 private:
  LocalConn& c_;
  std::string buf_;
};

RecordStream LineRecords() {
  return {[](LocalConn& c) -> std::unique_ptr<SampleWriter> { return std::make_unique<LineWriter>(c); },
          [](LocalConn& c) -> std::unique_ptr<AgentDataReader> { return std::make_unique<LineReader>(c); }};
}

std::shared_ptr<api::QuerySample> Sample(std::string text) {
  auto s = std::make_shared<api::QuerySample>();
  s->Text = std::move(text);
  return s;
}

// Status reports by name, in order.
class StatusLog {
 public:
  StatusFn Fn() {
    return [this](std::string_view name, std::string_view s) {
      std::lock_guard<std::mutex> g(mu_);
      byName_[std::string(name)].emplace_back(s);
    };
  }
  size_t Count(const std::string& name, const std::string& s) {
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    for (const auto& x : byName_[name]) n += x == s;
    return n;
  }
  std::vector<std::string> Of(const std::string& name) {
    std::lock_guard<std::mutex> g(mu_);
    return byName_[name];
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> byName_;
};

template <typename Pred>
bool Eventually(Pred pred) {
  for (auto limit = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < limit;) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

class AgentLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::UseSink(sink_);
    address_ = dir_.Path("ipc");
    options_.dialLimit = 20ms;
    options_.retryDelay = 2ms;
    options_.warnEvery = 4;
    options_.status = status_.Fn();
  }

  std::shared_ptr<AgentLink> Start() {
    std::vector<CommFunc> funcs{CollectServerVars(state_, LineRecords(), status_.Fn()),
                                ForwardSamples(samples_, LineRecords(), status_.Fn())};
    return ConnectAgents(address_, "connectToMetrics", std::move(funcs), options_);
  }

  std::unique_ptr<platform::LocalListener> Listen() {
    auto l = platform::LocalListener::Listen(address_, 0700);
    EXPECT_TRUE(l.Ok()) << l.Err().Message();
    return l.Ok() ? std::move(*l) : nullptr;
  }

  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  testing::TempDir dir_;
  std::string address_;
  LinkOptions options_;
  StatusLog status_;
  std::shared_ptr<Channel<MetricAgentData>> state_ = std::make_shared<Channel<MetricAgentData>>(256);
  std::shared_ptr<SampleQueue> samples_ = std::make_shared<SampleQueue>(64);
};

TEST_F(AgentLinkTest, SiblingAbsentThenAppearingGetsSamplesAndSendsRecords) {
  auto link = Start();
  // Absent: every failed dial is reported, every fourth one warned about.
  ASSERT_TRUE(Eventually([&] { return status_.Count("connectToMetrics", "Error") >= 9; }));
  EXPECT_GE(sink_->Count("error dialing connection: Timed out waiting for pipe '" + address_ + "' to come available\n"),
            2u);
  ASSERT_TRUE(samples_->Send(Sample("select 1")));  // queued while the sibling is away

  auto listener = Listen();
  auto conn = listener->Accept();
  ASSERT_TRUE(conn.Ok());
  std::string buf;
  EXPECT_EQ(ReadLine(**conn, buf), "select 1");
  ASSERT_TRUE(samples_->Send(Sample("select 2")));
  EXPECT_EQ(ReadLine(**conn, buf), "select 2");

  // Records of type 0 carry nothing and are skipped; the others arrive unchanged.
  ASSERT_TRUE((*conn)->Write("0\tx\ty\n1\tsql_mode\tANSI_QUOTES\n9\tfrom a newer sibling\tz\n").Ok());
  auto first = state_->ReceiveUntil(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Type, kAgentDataVariable);
  EXPECT_EQ(first->Name, "sql_mode");
  EXPECT_EQ(first->Value, "ANSI_QUOTES");
  auto second = state_->ReceiveUntil(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Type, 9);
  EXPECT_EQ(status_.Count("connectToMetrics", "OK"), 1u);
  EXPECT_TRUE(Eventually([&] { return status_.Count("forwardSamples", "OK") == 2; }));

  link->Stop();
  link->Wait();
  EXPECT_EQ(status_.Of("connectToMetrics").back(), "Exited");
  EXPECT_EQ(status_.Of("forwardSamples").back(), "Exited");
  EXPECT_EQ(status_.Of("collectServerVars").back(), "Exited");
}

TEST_F(AgentLinkTest, SiblingClosingIsFollowedByAnImmediateReconnect) {
  auto listener = Listen();
  auto link = Start();
  for (int round = 0; round < 3; ++round) {
    auto conn = listener->Accept();
    ASSERT_TRUE(conn.Ok());
    const std::string text = "select " + std::to_string(round);
    ASSERT_TRUE(samples_->Send(Sample(text)));
    std::string buf;
    EXPECT_EQ(ReadLine(**conn, buf), text);
    (*conn)->Shutdown();  // the sibling goes away; it is back listening at once
  }
  EXPECT_TRUE(Eventually([&] { return sink_->Count("error reading server vars: EOF\n") == 3; }));
  EXPECT_GE(status_.Count("connectToMetrics", "OK"), 3u);
  link->Stop();
  link->Wait();
}

TEST_F(AgentLinkTest, SampleWhoseWriteFailedIsSentOnTheNextConnection) {
  auto listener = Listen();
  std::atomic<int> writes{0};
  RecordStream flaky = LineRecords();
  flaky.newSampleWriter = [&](LocalConn& c) -> std::unique_ptr<SampleWriter> {
    class FailFirst : public SampleWriter {
     public:
      FailFirst(LocalConn& c, std::atomic<int>& n) : line_(c), n_(n) {}
      Error Write(const api::QuerySample& s) override {
        if (n_++ == 0) return Error("broken pipe");
        return line_.Write(s);
      }
      LineWriter line_;
      std::atomic<int>& n_;
    };
    return std::make_unique<FailFirst>(c, writes);
  };
  auto link = ConnectAgents(address_, "connectToMetrics", {ForwardSamples(samples_, flaky, status_.Fn())}, options_);
  ASSERT_TRUE(samples_->Send(Sample("select 'kept'")));
  auto first = listener->Accept();
  ASSERT_TRUE(first.Ok());
  auto second = listener->Accept();
  ASSERT_TRUE(second.Ok());
  std::string buf;
  EXPECT_EQ(ReadLine(**second, buf), "select 'kept'");
  EXPECT_EQ(sink_->Count("error encoding sample: broken pipe\n"), 1u);
  link->Stop();
  link->Wait();
}

TEST_F(AgentLinkTest, StopIsPromptWhateverTheLinkIsDoing) {
  // Retrying an absent sibling.
  options_.retryDelay = 1h;
  options_.warnEvery = 1;
  {
    auto link = Start();
    ASSERT_TRUE(Eventually([&] { return sink_->Count("error dialing connection:") >= 1; }));
    link->Stop();
    link->Wait();
  }
  // Connected, with one function blocked reading and the other waiting for samples.
  {
    auto listener = Listen();
    auto link = Start();
    auto conn = listener->Accept();
    ASSERT_TRUE(conn.Ok());
    link->Stop();
    link->Wait();
    std::string buf;
    EXPECT_EQ(ReadLine(**conn, buf), std::nullopt);  // the link closed its end
  }
  // Stopped through the stopper before the link even exists.
  {
    LinkStopper stopper;
    stopper.Stop();
    auto link = Start();
    stopper.Set(link);
    link->Wait();
    EXPECT_TRUE(link->Done());
  }
}

struct ExitCase {
  const char* name;
  std::vector<CommFuncExitcode> codes;  // one function per code, each returning it at once
  bool linkStops;
};

TEST_F(AgentLinkTest, FunctionExitCodesDecideWhatTheLinkDoes) {
  auto listener = Listen();
  std::thread acceptor([&] {
    while (listener->Accept().Ok()) {
    }
  });
  const ExitCase cases[] = {
      {"every function finished", {kCommFinished, kCommFinished}, true},
      {"one asks to stop", {kCommStop}, true},
      {"other values stop too", {7, kCommFinished}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CommFunc> funcs;
    for (auto code : c.codes) funcs.push_back([code](LocalConn&, const MultiClose&) { return code; });
    auto link = ConnectAgents(address_, "", std::move(funcs), options_);
    EXPECT_TRUE(Eventually([&] { return link->Done(); }));
  }
  // A function that finishes leaves the other running on the same connection.
  std::atomic<int> dials{0};
  LinkOptions counting = options_;
  counting.dial = [&](const std::string& a) {
    ++dials;
    return platform::DialLocal(a, 1s);
  };
  auto link = ConnectAgents(address_, "",
                            {[](LocalConn&, const MultiClose&) { return kCommFinished; },
                             [](LocalConn&, const MultiClose& stop) {
                               while (!stop.WaitFor(1s)) {
                               }
                               return kCommRestart;
                             }},
                            counting);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(dials, 1);
  EXPECT_FALSE(link->Done());
  link->Stop();
  link->Wait();
  listener->Close();
  acceptor.join();
}

// A peer that accepts and breaks every connection at once (or sends what cannot be read) is dialed again
// after a pause that doubles up to its limit, not in a tight loop with a warning for each connection.
TEST_F(AgentLinkTest, PeerBreakingEveryConnectionAtOnceIsDialedLessAndLessOften) {
  auto listener = Listen();
  std::thread acceptor([&] {
    while (listener->Accept().Ok()) {
    }
  });
  std::atomic<int> dials{0};
  LinkOptions opts = options_;
  opts.retryDelay = 10ms;
  opts.maxReconnectDelay = 80ms;
  opts.shortConnection = 10s;
  opts.dial = [&](const std::string& a) {
    ++dials;
    return platform::DialLocal(a, 1s);
  };
  auto link = ConnectAgents(address_, "", {[](LocalConn&, const MultiClose&) { return kCommRestart; }}, opts);
  std::this_thread::sleep_for(600ms);
  link->Stop();
  link->Wait();
  // Pauses of 10, 20, 40, then 80 ms: about ten dials in 600 ms (without them, thousands).
  EXPECT_GE(dials.load(), 4);
  EXPECT_LE(dials.load(), 14);
  listener->Close();
  acceptor.join();
}

TEST_F(AgentLinkTest, ConnectToMetricsEndsWhenSamplesCloseAndSignalsCompletion) {
  const std::string runDir = dir_.Path();
  auto path = MetricsSocketPath(runDir, 123);
  ASSERT_TRUE(path.Ok());
  ASSERT_EQ(::mkdir((runDir + "/qm-mysql-metrics_123").c_str(), 0755), 0);
  auto listener = platform::LocalListener::Listen(*path, 0700);
  ASSERT_TRUE(listener.Ok());

  Channel<int> completion(0);
  LinkStopper stopper;
  MetricsLinkOptions options;
  options.link = options_;
  options.records = LineRecords();
  std::thread t([&] { ConnectToMetrics(samples_, completion, runDir, 123, state_, stopper, options); });
  auto conn = (*listener)->Accept();
  ASSERT_TRUE(conn.Ok());
  ASSERT_TRUE(samples_->Send(Sample("select 3")));
  std::string buf;
  EXPECT_EQ(ReadLine(**conn, buf), "select 3");
  samples_->Close();
  EXPECT_EQ(completion.Receive(), 1);
  t.join();
  EXPECT_EQ(ReadLine(**conn, buf), std::nullopt);
}

// The production path end to end: the trusted dial, the agent's record stream both ways, the stopper.
TEST_F(AgentLinkTest, SiblingRecordsAndSamplesTravelInTheRecordStream) {
  const std::string runDir = dir_.Path();
  auto path = MetricsSocketPath(runDir, 9);
  ASSERT_TRUE(path.Ok());
  ASSERT_EQ(::mkdir((runDir + "/qm-mysql-metrics_9").c_str(), 0755), 0);
  auto listener = platform::LocalListener::Listen(*path, 0700);
  ASSERT_TRUE(listener.Ok());

  Channel<int> completion(0);
  LinkStopper stopper;
  MetricsLinkOptions options;
  options.link = options_;
  std::thread t([&] { ConnectToMetrics(samples_, completion, runDir, 9, state_, stopper, options); });
  auto conn = (*listener)->Accept();
  ASSERT_TRUE(conn.Ok());

  // Sibling to agent: nothing, a server variable, one connection's identity.
  RecordWriter sibling;
  std::string out;
  sibling.Write(MetricAgentData{kAgentDataNothing, "", ""}, out);
  sibling.Write(MetricAgentData{kAgentDataVariable, "sql_mode", "ANSI_QUOTES"}, out);
  sibling.Write(MetricAgentData{kAgentDataConninfo, "10.0.0.1:5000", "42\napp\nshop"}, out);
  ASSERT_TRUE((*conn)->Write(out).Ok());
  auto mode = state_->ReceiveUntil(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->Name, "sql_mode");
  EXPECT_EQ(mode->Value, "ANSI_QUOTES");
  auto info = state_->ReceiveUntil(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(info);
  const AgentConninfo ci = DecodeMetricAgentConninfo(&*info);
  EXPECT_EQ(ci.connectionId, "42");
  EXPECT_EQ(ci.client, "10.0.0.1:5000");
  EXPECT_EQ(ci.user, "app");
  EXPECT_EQ(ci.database, "shop");

  // Agent to sibling: two samples on one stream (the second without type definitions).
  for (int i = 0; i < 2; ++i) {
    auto s = Sample("select " + std::to_string(i));
    s->Query = 0x1234 + i;
    s->Database = "shop";
    s->User = "app";
    s->Latency = 0.25;
    s->Warnings = {{"Note", 1003, "note"}};
    ASSERT_TRUE(samples_->Send(s));
  }
  RecordReader reader(**conn);
  for (int i = 0; i < 2; ++i) {
    api::QuerySample got;
    ASSERT_TRUE(reader.Read(got).Ok());
    EXPECT_EQ(got.Query, uint64_t(0x1234 + i));
    EXPECT_EQ(got.Text, "select " + std::to_string(i));
    EXPECT_EQ(got.Database, "shop");
    EXPECT_EQ(got.User, "app");
    EXPECT_EQ(got.Latency, 0.25);
    ASSERT_EQ(got.Warnings.size(), 1u);
    EXPECT_EQ(got.Warnings[0].Code, 1003);
  }

  stopper.Stop();
  EXPECT_EQ(completion.Receive(), 1);
  t.join();
}

// What another local user could set up in place of the sibling's socket, and what is fine. Each refusal names
// the path and the reason.
TEST(SocketPlaceTest, FolderAndSocketMustBeOwnedRealAndClosedToOthers) {
  testing::TempDir run;
  const std::string folder = run.Path("qm-mysql-metrics_1"), ipc = folder + "/ipc";
  testing::TempDir elsewhere;
  auto decoy = platform::LocalListener::Listen(elsewhere.Path("sock"), 0777);
  ASSERT_TRUE(decoy.Ok());
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::function<void()> setUp;
    std::string refusal;  // empty: accepted
    bool needsRoot = false;
  };
  std::unique_ptr<platform::LocalListener> real;
  const auto makeFolder = [&](mode_t mode) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
  };
  const auto listen = [&] {
    auto l = platform::LocalListener::Listen(ipc, 0700);
    ASSERT_TRUE(l.Ok()) << l.Err().Message();
    real = std::move(*l);
  };
  const std::vector<Case> cases = {
      {"nothing there yet", [] {}, ""},
      {"folder without socket", [&] { makeFolder(0755); }, ""},
      {"the sibling's socket", [&] { makeFolder(0755), listen(); }, ""},
      {"link at the socket's name",
       [&] {
         makeFolder(0755);
         ASSERT_EQ(::symlink(elsewhere.Path("sock").c_str(), ipc.c_str()), 0);
         if (root) {
           ASSERT_EQ(::lchown(ipc.c_str(), 65534, 65534), 0);
         }
       },
       "sibling socket: refused socket " + ipc + ": it is a symbolic link"},
      {"link at the folder's name", [&] { ASSERT_EQ(::symlink(elsewhere.Path().c_str(), folder.c_str()), 0); },
       "sibling socket: refused folder " + folder + ": it is a symbolic link"},
      {"folder of another user",
       [&] {
         makeFolder(0755);
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
       },
       "sibling socket: refused folder " + folder + ": owned by uid 65534", true},
      {"socket of another user",
       [&] {
         makeFolder(0755), listen();
         ASSERT_EQ(::chown(ipc.c_str(), 65534, 65534), 0);
       },
       "sibling socket: refused socket " + ipc + ": owned by uid 65534", true},
      {"folder anyone may write", [&] { makeFolder(0777); },
       "sibling socket: refused folder " + folder + ": writable by other users"},
      {"socket anyone may use",
       [&] {
         makeFolder(0755), listen();
         ASSERT_EQ(::chmod(ipc.c_str(), 0777), 0);
       },
       "sibling socket: refused socket " + ipc + ": writable by other users"},
      {"a file instead of the socket",
       [&] {
         makeFolder(0755);
         testing::WriteFile(ipc, "");
       },
       "sibling socket: refused socket " + ipc + ": not a socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;
    real.reset();
    std::filesystem::remove_all(folder);
    c.setUp();
    const Error e = CheckSocketPlace(ipc, run.Path());
    if (c.refusal.empty()) {
      EXPECT_TRUE(e.Ok()) << e.Message();
    } else {
      EXPECT_EQ(e.Message().rfind(c.refusal, 0), 0u) << e.Message();
      // The trusted dial never reaches whatever listens behind a refused place.
      EXPECT_FALSE(DialTrusted(ipc, run.Path(), 20ms).Ok());
    }
  }
}

// A link planted at the socket's name by another user: the agent logs an ERROR naming it (once, not at every
// attempt), never connects through it, and connects once the sibling's own socket is there.
TEST_F(AgentLinkTest, PlantedSocketLinkIsRefusedWithAnErrorAndTheLinkKeepsTrying) {
  const std::string runDir = dir_.Path();
  auto path = MetricsSocketPath(runDir, 5);
  ASSERT_TRUE(path.Ok());
  ASSERT_EQ(::mkdir((runDir + "/qm-mysql-metrics_5").c_str(), 0755), 0);
  testing::TempDir elsewhere;
  auto decoy = platform::LocalListener::Listen(elsewhere.Path("sock"), 0777);
  ASSERT_TRUE(decoy.Ok());
  std::atomic<int> decoyConnections{0};
  std::thread decoyThread([&] {
    while ((*decoy)->Accept().Ok()) ++decoyConnections;
  });
  ASSERT_EQ(::symlink(elsewhere.Path("sock").c_str(), path->c_str()), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown(path->c_str(), 65534, 65534), 0);
  }

  Channel<int> completion(0);
  LinkStopper stopper;
  MetricsLinkOptions options;
  options.link = options_;
  options.link.warnEvery = 1000;
  options.records = LineRecords();
  std::thread t([&] { ConnectToMetrics(samples_, completion, runDir, 5, state_, stopper, options); });
  ASSERT_TRUE(Eventually([&] { return status_.Count("connectToMetrics", "Error") >= 20; }));
  std::vector<std::string> refusals;
  for (const std::string& line : sink_->Lines()) {
    if (line.find("sibling socket: refused socket " + *path + ": it is a symbolic link") != std::string::npos) {
      refusals.push_back(line);
    }
  }
  ASSERT_EQ(refusals.size(), 1u) << sink_->Text();
  EXPECT_NE(refusals[0].find("[ERROR]"), std::string::npos) << refusals[0];
  (*decoy)->Close();
  decoyThread.join();
  EXPECT_EQ(decoyConnections.load(), 0);

  ::unlink(path->c_str());
  auto listener = platform::LocalListener::Listen(*path, 0700);
  ASSERT_TRUE(listener.Ok());
  auto conn = (*listener)->Accept();
  ASSERT_TRUE(conn.Ok());
  ASSERT_TRUE(samples_->Send(Sample("select 5")));
  std::string buf;
  EXPECT_EQ(ReadLine(**conn, buf), "select 5");
  samples_->Close();
  EXPECT_EQ(completion.Receive(), 1);
  t.join();
}

TEST(MetricsSocketPathTest, JoinsRunDirectoryNameAndIpc) {
  EXPECT_EQ(*MetricsSocketPath("/var/run/quillmere", 123), "/var/run/quillmere/qm-mysql-metrics_123/ipc");
  EXPECT_EQ(*MetricsSocketPath(" /run/q/ ", 7), "/run/q/qm-mysql-metrics_7/ipc");
  EXPECT_EQ(MetricsSocketPath("  ", 7).Err().Message(), "invalid socket name");
}

TEST(LocalSocketTest, DialErrorsAndListenerPermissions) {
  testing::TempDir dir;
  const std::string path = dir.Path("sock");
  auto absent = platform::DialLocal(path, 30ms);
  EXPECT_EQ(absent.Err().Message(), "Timed out waiting for pipe '" + path + "' to come available");
  {
    // A peer that starts listening while the dial waits is reached within the limit.
    std::unique_ptr<platform::LocalListener> late;
    std::thread starter([&] {
      std::this_thread::sleep_for(30ms);
      auto l = platform::LocalListener::Listen(path, 0700);
      if (l.Ok()) late = std::move(*l);
    });
    auto reached = platform::DialLocal(path, 2s);
    starter.join();
    ASSERT_NE(late, nullptr);
    EXPECT_TRUE(reached.Ok()) << reached.Err().Message();
    late->Close();
    ::unlink(path.c_str());
  }
  const std::string tooLong(200, 'x');
  EXPECT_EQ(platform::DialLocal(tooLong, 30ms).Err().Message(), "Invalid pipe address '" + tooLong + "'.");

  auto listener = platform::LocalListener::Listen(path, 0700);
  ASSERT_TRUE(listener.Ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto conn = DialTrusted(path, dir.Path(), 1s);
  ASSERT_TRUE(conn.Ok()) << conn.Err().Message();  // this process's own user is trusted
  EXPECT_EQ(*(*conn)->PeerUid(), platform::EffectiveUid());
}

}  // namespace
}  // namespace qm::link

namespace qm::link {
namespace {

// The link's own stop (the agent shutting down: samples closed, or a stop request) shuts the connection
// down under the reading function; that ended read is no fault of the sibling and must not be warned about.
// The stop races with the read, so each way is tried several times.
TEST_F(AgentLinkTest, OwnStopEndsTheReaderWithoutAWarning) {
  for (const bool bySamplesClosing : {true, false}) {
    for (int round = 0; round < 10; ++round) {
      samples_ = std::make_shared<SampleQueue>(64);
      auto listener = Listen();
      auto link = Start();
      auto conn = listener->Accept();
      ASSERT_TRUE(conn.Ok());
      ASSERT_TRUE(Eventually([&] { return status_.Count("collectServerVars", "Started") > 0; }));
      if (bySamplesClosing) {
        samples_->Close();
      } else {
        link->Stop();
      }
      link->Wait();
      listener->Close();
    }
  }
  EXPECT_EQ(sink_->Count("error reading server vars"), 0u);
}

}  // namespace
}  // namespace qm::link
