// The network watchdog run with millisecond ticks: what makes it stop the agent (bindings changed or
// unresolvable, no traffic), the exit status, the callback, the quit request and failures inside it.
#include "tcp/watchdog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/bindings.h"
#include "log/log.h"
#include "log/log_capture.h"
#include "tcp/sniffer.h"

namespace qm::tcp {
namespace {

using namespace std::chrono_literals;

using CaptureSink = qm::testing::LogCapture;

// A whole warning line's tail as the log writes it.
std::string WarnLine(const std::string& message) {
  return "[WARN] pid[" + std::to_string(::getpid()) + "] " + message + "\n";
}

const std::vector<std::string> kDevices{"eth0", "lo"};
const std::string kBinding = "127.0.0.1:3306";

// One watchdog run with recorded effects. `onTick(n)` runs when the watchdog asks for the signature the n-th
// time (0 at start) and returns it.
class WatchdogRun {
 public:
  std::function<std::string(int)> onTick = [](int) { return std::string("sig"); };
  std::function<void()> callback;
  std::function<void()> onBreak = [] {};
  WatchdogOptions options;
  Channel<int> quit{0};

  std::atomic<int> calls{0}, exits{0}, exitStatus{-1}, breaks{0};

  void Start() {
    options.tick = 1ms;
    if (options.quitExitDelay == 10s) options.quitExitDelay = 5ms;
    if (options.abortExitDelay == 20s) options.abortExitDelay = 5ms;
    options.currentBindings = [this] { return onTick(calls++); };
    options.breakSniffers = [this] {
      ++breaks;
      onBreak();
    };
    options.exit = [this](int status) {
      exitStatus = status;
      ++exits;
    };
    thread_ = std::thread([this] { Watchdog(kDevices, kBinding, false, quit, callback, options); });
  }
  void Join() { thread_.join(); }

 private:
  std::thread thread_;
};

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetLevel(log::kDebug);
    log::UseSink(sink_);
    sniffedRequest = 0;
    sniffedResponse = 0;
  }
  void TearDown() override { log::SetLevel(log::kInfo); }
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
};

struct BindingCase {
  const char* name;
  std::vector<std::string> signatures;  // by call; the last one repeats
  int stopCall;                         // the call after which the watchdog stops
  std::string warning;
};

TEST_F(WatchdogTest, BindingChangesAndUnresolvableBindingsEndTheAgent) {
  const std::string changed = "Bindings ([eth0 lo]/127.0.0.1:3306/false) changed from ";
  std::vector<std::string> unresolved14ThenBack{"a"};
  unresolved14ThenBack.insert(unresolved14ThenBack.end(), 14, "");
  unresolved14ThenBack.push_back("a");
  unresolved14ThenBack.push_back("b");
  const BindingCase cases[] = {
      {"changed", {"a", "a", "b"}, 2, changed + "{a} to {b}"},
      {"unresolvable for 15 ticks", {"a", ""}, 15, changed + "{a} to {unresolvable}"},
      {"never resolvable", {""}, 15, "Could not resolve bindings"},
      {"unresolvable 14 ticks, then back, then changed", unresolved14ThenBack, 16, changed + "{a} to {b}"},
      {"adopted once resolvable", {"", "", "c", "c", "d"}, 4, changed + "{c} to {d}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_ = std::make_shared<CaptureSink>();
    log::UseSink(sink_);
    WatchdogRun run;
    run.onTick = [&](int n) { return c.signatures[std::min<size_t>(n, c.signatures.size() - 1)]; };
    run.Start();
    run.Join();
    EXPECT_EQ(run.calls, c.stopCall + 1);
    EXPECT_EQ(run.exits, 1);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.breaks, 1);
    EXPECT_TRUE(sink_->Contains(WarnLine(c.warning))) << sink_->Text();
    EXPECT_TRUE(sink_->Contains("Network watchdog started"));
  }
}

struct TrafficCase {
  const char* name;
  bool requests, responses;
};

TEST_F(WatchdogTest, NoTrafficInBothDirectionsFor61TicksEndsTheAgentAfterTheCallback) {
  const TrafficCase cases[] = {
      {"nothing", false, false}, {"requests only", true, false}, {"responses only", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink_ = std::make_shared<CaptureSink>();
    log::UseSink(sink_);
    sniffedRequest = sniffedResponse = 0;
    WatchdogRun run;
    std::atomic<int> callbacks{0};
    run.callback = [&] {
      EXPECT_EQ(run.breaks, 0);  // reported before the sniffers are stopped
      ++callbacks;
    };
    run.onTick = [&](int) {
      if (c.requests) sniffedRequest = 1;
      if (c.responses) sniffedResponse = 1;
      return std::string("sig");
    };
    run.Start();
    run.Join();
    EXPECT_EQ(run.calls, 62);
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(run.exits, 1);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_TRUE(sink_->Contains(WarnLine("No sniffer activity in 61 minutes, forcing agent exit")));
    EXPECT_EQ(sink_->Count("Network watchdog inactivityMinutes = "), 60u);
  }
}

TEST_F(WatchdogTest, TrafficInBothDirectionsRestartsTheCount) {
  WatchdogRun run;
  std::atomic<int> callbacks{0};
  run.callback = [&] { ++callbacks; };
  // Silent ticks 1..59, traffic both ways seen at tick 60, silence afterwards: 61 more ticks to the stop.
  run.onTick = [&](int n) {
    if (n == 60) sniffedRequest = sniffedResponse = 1;
    return std::string("sig");
  };
  run.Start();
  run.Join();
  EXPECT_EQ(run.calls, 60 + 61 + 1);
  EXPECT_EQ(callbacks, 1);
}

TEST_F(WatchdogTest, WithoutCallbackTrafficIsNotWatched) {
  WatchdogRun run;
  run.onTick = [&](int n) {
    if (n == 100) run.quit.Close();
    return std::string("sig");
  };
  run.Start();
  run.Join();
  EXPECT_FALSE(sink_->Contains("inactivity"));
  EXPECT_FALSE(sink_->Contains("No sniffer activity"));
  EXPECT_TRUE(sink_->Contains("Network watchdog was asked to quit"));
}

TEST_F(WatchdogTest, QuitRequestBreaksTheSniffersAndEndsTheProcessLater) {
  for (bool closeIt : {true, false}) {
    WatchdogRun run;
    run.options.tick = 1h;
    run.Start();
    if (closeIt) {
      run.quit.Close();
    } else {
      EXPECT_TRUE(run.quit.Send(1));
    }
    run.Join();
    EXPECT_EQ(run.exits, 1);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.breaks, 1);
  }
  EXPECT_EQ(sink_->Count("Network watchdog was asked to quit"), 2u);
}

TEST_F(WatchdogTest, AfterStoppingItWaitsForTheDriverToCloseQuit) {
  WatchdogRun run;
  run.options.abortExitDelay = 200ms;
  run.onTick = [](int n) { return n == 0 ? std::string("a") : std::string("b"); };
  // What the driver does once its own sniffer's loop has been broken and its shutdown begins.
  run.onBreak = [&] { run.quit.Close(); };
  run.Start();
  run.Join();
  EXPECT_EQ(run.exits, 1);
  EXPECT_TRUE(sink_->Contains("BreakLoop worked"));
}

TEST_F(WatchdogTest, FailureBeforeTheDecisionEndsOnlyTheWatchdog) {
  WatchdogRun run;
  run.onTick = [](int n) -> std::string {
    if (n == 2) throw std::runtime_error("boom");
    return "a";
  };
  run.Start();
  run.Join();
  EXPECT_EQ(run.exits, 0);
  EXPECT_TRUE(sink_->Contains("Network watchdog failed: boom"));
}

TEST_F(WatchdogTest, FailureAfterTheDecisionEndsTheProcessAtOnce) {
  WatchdogRun run;
  run.options.abortExitDelay = 1h;  // the test would hang if the exit waited for it
  run.callback = [] { throw std::runtime_error("events service down"); };
  run.Start();
  run.Join();
  EXPECT_EQ(run.exits, 1);
  EXPECT_EQ(run.exitStatus, 0);
}

// The default signature path: an interface that loses its address changes the signature at the next tick.
TEST_F(WatchdogTest, InterfaceLosingItsAddressIsSeenThroughTheBindings) {
  auto saved = capture::Interfaces();
  std::mutex mu;
  std::vector<platform::Interface> ifaces{{"eth0", {"10.0.0.5/24"}}, {"lo", {"127.0.0.1/8"}}};
  capture::Interfaces() = [&] {
    std::lock_guard<std::mutex> g(mu);
    return Result<std::vector<platform::Interface>>(ifaces);
  };
  std::atomic<int> ticks{0};
  Channel<int> quit(0);
  std::atomic<int> exits{0};
  WatchdogOptions options;
  options.tick = 1ms;
  options.abortExitDelay = 1ms;
  options.breakSniffers = [] {};
  options.exit = [&](int) { ++exits; };
  const std::vector<std::string> devices{};
  const std::string binding = "0.0.0.0:3306";
  std::thread t([&] {
    Watchdog(
        devices, binding, false, quit, [] {}, options);
  });
  // Traffic keeps flowing; only the address goes away.
  while (exits == 0) {
    sniffedRequest = sniffedResponse = 1;
    if (++ticks == 20) {
      std::lock_guard<std::mutex> g(mu);
      ifaces[0].addrs.clear();
    }
    std::this_thread::sleep_for(1ms);
  }
  t.join();
  capture::Interfaces() = saved;
  EXPECT_TRUE(
      sink_->Contains("Bindings ([]/0.0.0.0:3306/false) changed from {eth0-10.0.0.5:3306-lo-127.0.0.1:3306-} to "
                      "{lo-127.0.0.1:3306-}"))
      << sink_->Text();
}

// Run as steps by a task of the agent's (the clock), the watchdog is told to quit from another task while a
// check is under way: the quit must not wait for the check's resolving of the bindings, and the check that
// ends afterwards decides nothing more.
TEST_F(WatchdogTest, QuitDoesNotWaitForACheckUnderWay) {
  Channel<int> resolving(1), release(1);
  std::atomic<int> calls{0}, exits{0}, breaks{0};
  WatchdogOptions options;
  options.quitExitDelay = 1ms;
  options.currentBindings = [&] {
    if (calls++ == 0) return std::string("sig");  // at the start
    (void)resolving.Send(1);
    (void)release.Receive();  // a host name that takes its time to resolve
    return std::string("changed");
  };
  options.breakSniffers = [&] { ++breaks; };
  options.exit = [&](int) { ++exits; };
  auto dog = std::make_unique<NetWatchdog>(kDevices, kBinding, false, nullptr, options);
  dog->Start();
  bool checked = true;
  std::thread clock([&] { checked = dog->Check(); });
  ASSERT_TRUE(resolving.Receive());
  dog->Quit();  // returns although the check still waits for its bindings
  release.Close();
  clock.join();
  EXPECT_FALSE(checked);
  dog->WaitExit();
  dog.reset();  // joins the task that broke the sniffers
  EXPECT_EQ(exits, 1);
  EXPECT_EQ(breaks, 1);
  EXPECT_NE(sink_->Text().find("Network watchdog was asked to quit"), std::string::npos);
  EXPECT_EQ(sink_->Text().find("changed from"), std::string::npos) << "the late check decided nothing";
}

}  // namespace
}  // namespace qm::tcp
