// qm-decode top --binding ADDR:PORT[,...]: what the server is doing this second, per statement family, live
// from a capture device or from a capture file replayed at its recorded pace. Full screen, or a text report
// every few seconds with --batch.
//
// One task (this one) owns the figures: it takes the decoded events, moves the view's clock, reads the
// keys and draws, so nothing is shared but the queues. The clock is the capture's: the wall clock live; in
// a replay, the capture time of the first answer plus the time since then times the speed, and each event
// waits until the clock reaches the end of its answer (the full event queue then holds the decoder back).
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>

#include "analytics/selfmetrics.h"
#include "capture/bindings.h"
#include "capture/pcap.h"
#include "log/log.h"
#include "mysql/conn_state.h"
#include "platform/signals.h"
#include "qm-decode/figures.h"
#include "qm-decode/modes.h"
#include "qm-decode/top_model.h"
#include "qm-decode/top_screen.h"
#include "qm-decode/top_view.h"
#include "tcp/sniffer.h"

namespace qm::decode {

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using top::SortKey;

struct Options {
  std::string binding;
  std::string device;  // live
  std::string replay;  // a capture file
  double speed = 1;    // replay: capture seconds per wall second; 0: as fast as it can be read
  tcp::CapSyncMode mode = tcp::kCapSync;
  bool batch = false;
  uint64_t interval = 1;    // seconds between reports (batch)
  uint64_t iterations = 0;  // reports before stopping (batch; 0: no end)
  size_t rows = 20;         // families per report (batch)
  size_t width = 0;         // batch: 0 from COLUMNS
  SortKey sort = SortKey::kLoad;
  bool sinceStart = false;
};

Options Parse(const std::vector<std::string>& args) {
  const ParsedArgs p = ParseArgs(args,
                                 {"--binding", "--capture-device", "--replay", "--speed", "--capture-mode",
                                  "--interval", "--iterations", "--top", "--width", "--sort"},
                                 {"--batch", "--since-start"});
  if (!p.positional.empty()) throw UsageError{"top takes no FILE: a capture file is given with --replay FILE"};
  Options o;
  auto value = [&p](const std::string& name) {
    auto it = p.values.find(name);
    return it == p.values.end() ? std::string() : it->second;
  };
  o.binding = value("--binding");
  if (o.binding.empty()) throw UsageError{"top needs --binding ADDR:PORT[,...]"};
  if (!capture::ParseBindings(o.binding, true)) throw UsageError{"invalid binding " + o.binding};
  o.device = value("--capture-device");
  o.replay = value("--replay");
  if (!o.device.empty() && !o.replay.empty()) throw UsageError{"top takes --capture-device or --replay, not both"};
  if (p.values.contains("--speed")) {
    if (o.replay.empty()) throw UsageError{"--speed is for --replay"};
    char* end = nullptr;
    const std::string s = value("--speed");
    o.speed = std::strtod(s.c_str(), &end);
    if (s.empty() || *end != '\0' || !(o.speed >= 0) || o.speed > 1e6) {
      throw UsageError{"--speed takes a factor: 1 the recorded pace, 10 ten times faster, 0 as fast as it reads"};
    }
  }
  if (auto m = p.values.find("--capture-mode"); m != p.values.end()) {
    bool found = false;
    for (const auto& [v, name] : tcp::CapSyncModeMap()) {
      if (name == m->second) o.mode = v, found = true;
    }
    if (!found) throw UsageError{"--capture-mode takes sync, async or auto"};
  }
  o.batch = p.flags.contains("--batch");
  o.sinceStart = p.flags.contains("--since-start");
  o.interval = PositiveArg(p, "--interval", 1);
  o.iterations = PositiveArg(p, "--iterations", 0);
  o.rows = size_t(PositiveArg(p, "--top", 20));
  o.width = size_t(PositiveArg(p, "--width", 0));
  if (const std::string s = value("--sort"); !s.empty()) {
    if (s == "load")
      o.sort = SortKey::kLoad;
    else if (s == "calls")
      o.sort = SortKey::kCalls;
    else if (s == "p99")
      o.sort = SortKey::kP99;
    else if (s == "errors")
      o.sort = SortKey::kErrors;
    else
      throw UsageError{"--sort takes load, calls, p99 or errors"};
  }
  return o;
}

// The live device: the one named, else the first whose addresses the binding names (as the agent picks).
std::string LiveDevice(const Options& o) {
  if (!o.device.empty()) return o.device;
  if (auto listed = capture::NetworkDevices(); listed.Ok()) {
    for (const std::string& d : *listed) {
      if (!capture::DenormalizeBindings(o.binding, true, true, d).empty()) return d;
    }
  }
  throw UsageError{"no capture device has the addresses of --binding " + o.binding +
                   ": name one with --capture-device"};
}

// A live open refused for want of the capability: the library's own words, or its status
// PCAP_ERROR_PERM_DENIED (-8) when activation is what failed.
bool LooksLikePermission(const std::string& message) {
  for (const char* s : {"ermission", "not permitted", "errnum=-8)"}) {
    if (message.find(s) != std::string::npos) return true;
  }
  return false;
}

// The capture task's connection events, counted where the view can read them.
struct ConnectionCounts {
  std::atomic<uint64_t> opened{0}, ended{0};
  uint64_t Open() const {
    const uint64_t o = opened.load(std::memory_order_relaxed), e = ended.load(std::memory_order_relaxed);
    return o > e ? o - e : 0;
  }
};

// The screen or the batch report, and what the keys change.
class Presenter {
 public:
  Presenter(const Options& o, std::string source) : o_(o) {
    ctx_.source = std::move(source);
    ctx_.sort = o.sort;
    sinceStart_ = o.sinceStart;
  }

  std::string OpenScreen() { return o_.batch ? std::string() : screen_.Open(); }
  void CloseScreen() { screen_.Close(); }

  // A second closed: the screen is drawn again (unless paused), a report printed every interval.
  void SecondClosed(const top::Model& m, nanoseconds clock) {
    ctx_.clock = clock;
    if (o_.batch) {
      if (m.SecondsClosed() % o_.interval == 0) Report(m);
    } else if (!ctx_.paused) {
      dirty_ = true;
    }
  }

  void Ended(const top::Model& m) {
    ctx_.ended = true;
    if (o_.batch) {
      if (ReportsDone()) return;
      // The last report covers the whole capture, every family.
      sinceStart_ = true;
      Report(m, SIZE_MAX);
    } else {
      dirty_ = true;
    }
  }

  bool ReportsDone() const { return o_.iterations != 0 && reports_ >= o_.iterations; }

  // Reads the keys; false when asked to quit. Any key shows its effect at once; a paused screen keeps its
  // figures unless the key asks for another order or window.
  bool Keys() {
    for (int k = screen_.Key(); k != -1; k = screen_.Key()) {
      dirty_ = true;
      switch (k) {
        case 'q':
        case 'Q':
          return false;
        case 'l':
          Resort(SortKey::kLoad);
          break;
        case 'c':
          Resort(SortKey::kCalls);
          break;
        case 'p':
          Resort(SortKey::kP99);
          break;
        case 'e':
          Resort(SortKey::kErrors);
          break;
        case ' ':
          ctx_.paused = !ctx_.paused;
          break;
        case 'w':
          sinceStart_ = !sinceStart_, fresh_ = true;
          break;
        case 'd':
          details_ = !details_;
          break;
        default:
          if (top::IsBack(k)) details_ = false;
          if (top::IsUp(k) && selected_ > 0) selected_--;
          if (top::IsDown(k)) selected_++;
          if (top::IsEnter(k)) details_ = !details_;
          break;
      }
    }
    return true;
  }

  void Draw(const top::Model& m) {
    if (o_.batch || !dirty_) return;
    dirty_ = false;
    if (!ctx_.paused || !view_ || fresh_) {
      view_ = m.Snapshot(sinceStart_, ctx_.sort);
      header_ = top::HeaderLines(m, *view_, ctx_, screen_.Width());
      fresh_ = false;
    } else {
      header_[0] = top::HeaderLines(m, *view_, ctx_, screen_.Width())[0];  // the title says "paused"
    }
    const size_t width = screen_.Width(), height = screen_.Height();
    std::vector<top::Screen::Line> lines;
    for (size_t i = 0; i < header_.size(); i++) {
      lines.push_back({OneLine(header_[i], width), i == 0 ? top::Screen::Style::kTitle : top::Screen::Style::kPlain});
    }
    const auto& fams = view_->families;
    // The highlight follows its family when the order changes; it stays on the screen.
    if (followed_ && !moved()) {
      for (size_t i = 0; i < fams.size(); i++) {
        if (fams[i]->key == *followed_) selected_ = i;
      }
    }
    if (!fams.empty() && selected_ >= fams.size()) selected_ = fams.size() - 1;
    if (!fams.empty()) followed_ = fams[selected_]->key;
    lastSelected_ = selected_;
    if (details_ && !fams.empty()) {
      lines.push_back({"", top::Screen::Style::kPlain});
      for (auto& l : top::DetailLines(*view_, selected_ + 1, *fams[selected_], width)) lines.push_back({l});
      lines.push_back({"", top::Screen::Style::kPlain});
      lines.push_back({"d, Enter or Esc: back to the table   q: quit", top::Screen::Style::kPlain});
    } else {
      lines.push_back({top::TableHead(width), top::Screen::Style::kHead});
      const size_t room = height > lines.size() + 1 ? height - lines.size() - 1 : 1;
      const size_t first = selected_ >= room ? selected_ - room + 1 : 0;
      for (size_t i = first; i < fams.size() && i < first + room; i++) {
        lines.push_back({top::TableRow(*view_, i + 1, *fams[i], width),
                         i == selected_ ? top::Screen::Style::kHighlight : top::Screen::Style::kPlain});
      }
      while (lines.size() + 1 < height) lines.push_back({""});
      lines.push_back(
          {OneLine("sort: l load, c calls, p p99, e errors   space pause   w last 10 s / since start   "
                   "↑↓ choose, Enter details   q quit",
                   width)});
    }
    screen_.Draw(lines);
  }

 private:
  bool moved() const { return selected_ != lastSelected_; }
  void Resort(SortKey k) {
    ctx_.sort = k;
    fresh_ = true;
  }

  void Report(const top::Model& m, size_t rows = 0) {
    size_t width = o_.width;
    if (width == 0) {
      const char* cols = std::getenv("COLUMNS");
      width = cols && std::atoi(cols) > 40 ? size_t(std::atoi(cols)) : 160;
    }
    const auto view = m.Snapshot(sinceStart_, ctx_.sort);
    std::string out;
    for (const auto& l : top::HeaderLines(m, *view, ctx_, width)) out += l + "\n";
    out += top::TableHead(width) + "\n";
    const size_t shown = std::min(rows ? rows : o_.rows, view->families.size());
    for (size_t i = 0; i < shown; i++) out += top::TableRow(*view, i + 1, *view->families[i], width) + "\n";
    if (shown < view->families.size()) {
      out += fmt::format("    {} more families\n", Thousands(view->families.size() - shown));
    }
    out += "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    reports_++;
  }

  const Options& o_;
  top::Context ctx_;
  top::Screen screen_;
  bool sinceStart_ = false;
  bool details_ = false;
  bool dirty_ = true;
  bool fresh_ = false;  // a new snapshot even when paused
  std::vector<std::string> header_;
  size_t selected_ = 0, lastSelected_ = 0;
  std::optional<analytics::FamilyKey> followed_;
  std::unique_ptr<top::View> view_;
  uint64_t reports_ = 0;
};

// Runs until the capture ends (a replay), a quit key, an interrupt or enough reports. Returns the exit status.
int Run(const Options& o) {
  log::SetLevel(std::getenv("QM_DEBUG") ? log::kDebug : log::kError);
  if (Error err = platform::CatchInterrupts()) {
    std::fprintf(stderr, "qm-decode: %s\n", err.Message().c_str());
    return 1;
  }
  static std::atomic<int> interrupted{0};  // 2 interrupt, 15 terminated
  std::thread([] { interrupted = platform::WaitInterrupt() == "terminated" ? 15 : 2; }).detach();

  mysql::settings().CaptureQueryFulltext = true;
  mysql::settings().DeferDigests = true;  // digested here, beside the capture task
  auto events = std::make_shared<mysql::QueryEventQueue>(1024);
  const bool live = o.replay.empty();
  std::string source;
  Result<std::shared_ptr<tcp::TcpConnectionSniffer>> made = Error("");
  if (live) {
    const std::string device = LiveDevice(o);
    made =
        tcp::TcpConnectionSniffer::NewTcpConnectionSniffer(device, o.binding, 8 << 20, capture::kDefaultSnaplen, 10,
                                                           true, true, 0, nullptr, mysql::MySQLHandlerFactory(events));
    if (!made.Ok() && LooksLikePermission(made.Err().Message())) {
      std::fprintf(stderr,
                   "qm-decode: capturing on %s needs CAP_NET_RAW: run it as root, or grant it once with "
                   "`sudo setcap cap_net_raw=eip \"$(command -v qm-decode)\"`\n",
                   device.c_str());
      return 1;
    }
    source = "live on " + device;
  } else {
    made = tcp::TcpConnectionSniffer::NewTcpDumpSniffer(o.replay, o.binding, true, true, 0, nullptr,
                                                        mysql::MySQLHandlerFactory(events));
    source = o.speed == 0 ? "replay of " + o.replay + " as fast as it reads"
                          : fmt::format("replay of {} at {}×", o.replay, o.speed);
  }
  if (!made.Ok()) {
    std::string msg = made.Err().Message();
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    std::fprintf(stderr, "qm-decode: %s\n", msg.c_str());
    return 1;
  }
  auto sniffer = *made;
  sniffer->SetSyncMode(o.mode);
  ConnectionCounts conns;
  sniffer->ConnectionEvent = [&conns](tcp::ConnectionState e) {
    if (e == tcp::kConnOpened) conns.opened++;
    if (e == tcp::kConnClosed || e == tcp::kConnEvicted) conns.ended++;
  };
  std::atomic<bool> captureDone{false};
  std::thread capture([&] {
    sniffer->Run(65536);
    events->Close();
    captureDone = true;
  });
  // However this ends, the capture task is stopped and every task joined before the figures go.
  auto stop = [&] {
    while (!captureDone) {
      tcp::nukeAllSniffers();
      events->Close();  // a capture task held back by a full queue gives up its event
      std::this_thread::sleep_for(20ms);
    }
    capture.join();
  };

  Presenter view(o, source);
  top::Model model;
  int status = 0;
  try {
    if (std::string why = view.OpenScreen(); !why.empty()) {
      stop();
      std::fprintf(stderr, "qm-decode: %s\n", why.c_str());
      return 1;
    }
    capture::Stat lastStat{};
    bool haveStat = false;
    auto health = [&] {
      top::Health h;
      if (live) {
        if (auto st = sniffer->GetPacketStats(); st.Ok()) {
          if (haveStat) {
            h.packets = int64_t(uint32_t(st->Captured - lastStat.Captured));
            h.dropped = int64_t(uint32_t(st->Dropped - lastStat.Dropped)) +
                        int64_t(uint32_t(st->IfDropped - lastStat.IfDropped));
          }
          lastStat = *st;
          haveStat = true;
        }
      }
      h.openConnections = conns.Open();
      for (const selfmetrics::BlindSpot& b : selfmetrics::BlindSpots()) {
        if (b.name == "connections.encrypted")
          h.encryptedConnections = b.value;
        else
          h.blindSpots += b.value;
      }
      return h;
    };

    // The view's clock, in capture time.
    using Wall = std::chrono::steady_clock;
    std::optional<Wall::time_point> wallOrigin;
    nanoseconds captureOrigin{0};
    auto realNow = [] { return nanoseconds(std::chrono::system_clock::now().time_since_epoch()); };
    nanoseconds latestDue{0};  // as fast as it reads: the clock is the end of the last answer taken
    auto clockNow = [&]() -> std::optional<nanoseconds> {
      if (live) return realNow();
      if (!wallOrigin) return std::nullopt;  // a replay's clock starts with its first answer
      if (o.speed == 0) return latestDue;
      return captureOrigin +
             nanoseconds(
                 int64_t(double(std::chrono::duration_cast<nanoseconds>(Wall::now() - *wallOrigin).count()) * o.speed));
    };
    int64_t openSecond = -1;  // the open second, in whole capture seconds
    constexpr int64_t kSecond = 1000000000;
    // Closes every second that the clock has passed. After a silence longer than the window the empty
    // seconds are counted in one step (the totals still count the time) and the window restarts empty.
    auto advance = [&](nanoseconds now) {
      const int64_t sec = now.count() / kSecond;
      if (openSecond < 0) openSecond = sec;
      if (sec - openSecond > int64_t(top::kWindowSeconds) + 1) {
        model.CloseSecond(health());  // the second that had events
        model.CloseEmptySeconds(uint64_t(sec - openSecond - 1), health());
        openSecond = sec - 1;
      }
      while (openSecond < sec) {
        model.CloseSecond(health());
        view.SecondClosed(model, nanoseconds((openSecond + 1) * kSecond));
        openSecond++;
        if (view.ReportsDone()) return;
      }
    };

    std::deque<mysql::QueryEventPtr> held;  // a replay: events whose answer the clock has not reached yet
    std::vector<mysql::QueryEventPtr> batch;
    bool inputOver = false;
    for (;;) {
      if (interrupted) {
        status = 128 + interrupted;
        break;
      }
      if (!view.Keys()) break;
      // Take what is due.
      if (held.empty() && !inputOver) {
        batch.clear();
        const bool paced = !live && o.speed > 0;
        if (events->ReceiveManyUntil(batch, 4096, Wall::now() + (paced ? 5ms : 25ms)) == 0 && events->Done()) {
          inputOver = true;
        }
        for (auto& e : batch) held.push_back(std::move(e));
      }
      while (!held.empty()) {
        mysql::QueryEvent& e = *held.front();
        const nanoseconds due = e.Timestamp() + std::max(e.Complete(), e.Duration());
        if (!live) {
          if (!wallOrigin) {
            wallOrigin = Wall::now();
            captureOrigin = due;
          }
          latestDue = std::max(latestDue, due);
          if (o.speed > 0 && due > *clockNow()) break;
          // Seconds that end before this answer close first (as fast as it reads, the clock is the answers').
          if (o.speed == 0) advance(due);
          if (view.ReportsDone()) break;
        }
        mysql::FinishDigest(e);
        model.Add(e);
        held.pop_front();
      }
      if (!held.empty() && o.speed > 0) std::this_thread::sleep_for(5ms);
      if (auto now = clockNow()) advance(*now);
      if (view.ReportsDone()) break;
      if (inputOver && held.empty()) {
        // The end of a replay: the open second closes and the last figures stay on the screen until q.
        if (openSecond >= 0) {
          model.CloseSecond(health());
          view.SecondClosed(model, nanoseconds((openSecond + 1) * kSecond));
          openSecond = -1;
        }
        if (!live) {
          view.Ended(model);
          if (o.batch) break;
        } else {
          status = 1;  // a live capture ends only when it fails (the device went away...)
          break;
        }
        view.Draw(model);
        while (!interrupted && view.Keys()) {
          view.Draw(model);
          std::this_thread::sleep_for(25ms);
        }
        status = interrupted ? 128 + interrupted : 0;
        break;
      }
      view.Draw(model);
    }
  } catch (const std::exception& e) {
    view.CloseScreen();
    stop();
    std::fprintf(stderr, "qm-decode: top failed: %s\n", e.what());
    return 1;
  }
  view.CloseScreen();
  stop();
  if (status == 1) std::fprintf(stderr, "qm-decode: the capture on %s ended\n", sniffer->Device().c_str());
  return status;
}

}  // namespace

int TopMode(const std::vector<std::string>& args) { return Run(Parse(args)); }

}  // namespace qm::decode
