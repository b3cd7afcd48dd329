/*
 * Turns log messages into text or JSON lines and hands them to the current output: standard error,
 * syslog, a log file or a caller's sink. The current Logger sits in an atomic pointer that is read
 * without a lock, filled on first use with a standard error writer, and swapped under gSetMu.
 * Level and line format are global, while the source flag belongs to each Logger and is carried
 * over on a swap. WriteStream feeds the lines of a reader into the same path from a thread of its
 * own.
 */
#include "log/log.h"

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/process.h"
#include "platform/syslog.h"

namespace qm::log {

// Never holds kSource through SetLevel, which stores kDebug instead and turns on the logger's
// source flag.
std::atomic<int> gLevel{kInfo};

namespace {
std::atomic<LineFormat> gFormat{LineFormat::kText};
}  // namespace

void SetFormat(LineFormat format) { gFormat.store(format, std::memory_order_relaxed); }
LineFormat Format() { return gFormat.load(std::memory_order_relaxed); }

std::optional<LineFormat> ParseFormat(std::string_view word) {
  if (word == "text") return LineFormat::kText;
  if (word == "json") return LineFormat::kJson;
  return std::nullopt;
}

namespace {

class StderrSink : public Sink {
 public:
  void Write(std::span<const uint8_t> bytes) override { platform::WriteStderr(bytes); }
};

class SyslogSink : public Sink {
 public:
  void Write(std::span<const uint8_t> bytes) override {
    platform::WriteSyslog({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  }
};

class FileSink : public Sink {
 public:
  explicit FileSink(std::unique_ptr<logfile::LogFileWriter> w) : w_(std::move(w)) {}
  // Line calls this with the logger's mutex held, so reporting a failed write through the same
  // logger from here would lock that mutex twice; the result is dropped.
  void Write(std::span<const uint8_t> bytes) override { (void)w_->Write(bytes); }
  void Reopen() override { (void)w_->Close(); }

 private:
  std::unique_ptr<logfile::LogFileWriter> w_;
};

// Guards the Retired list and the stores to gOut. It is not recursive, so Current() must not be
// called while holding it.
std::mutex gSetMu;
// Replaced writers are kept alive: other tasks may still hold a reference taken through GetOutput.
std::vector<std::unique_ptr<Logger>>& Retired() {
  static std::vector<std::unique_ptr<Logger>> v;
  return v;
}
// Null until first use. The release store pairs with the acquire load in Current(), so a thread
// that sees the pointer also sees a fully built Logger.
std::atomic<Logger*> gOut{nullptr};

Logger* Current() {
  Logger* l = gOut.load(std::memory_order_acquire);
  if (l) return l;
  std::lock_guard<std::mutex> g(gSetMu);
  // Checked again under the lock, because another thread may have created the writer between the
  // first load and here.
  l = gOut.load(std::memory_order_acquire);
  if (!l) {
    Retired().push_back(std::make_unique<Logger>(std::make_shared<StderrSink>(), false));
    l = Retired().back().get();
    gOut.store(l, std::memory_order_release);
  }
  return l;
}

void Replace(std::shared_ptr<Sink> sink) {
  // Read before the lock is taken, since Current() locks gSetMu itself when no writer exists yet.
  bool flag = Current()->SourceFlag();
  std::lock_guard<std::mutex> g(gSetMu);
  Retired().push_back(std::make_unique<Logger>(std::move(sink), flag));
  gOut.store(Retired().back().get(), std::memory_order_release);
}

std::string_view ShortFile(const char* path) {
  std::string_view p(path);
  size_t slash = p.find_last_of('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace

std::string_view LevelName(LogLevel level) {
  static constexpr std::string_view kNames[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                                "INFO",     "VERBOSE", "DEBUG", "SOURCE"};
  // The names are indexed by the level's value, so a new level needs its name at the matching
  // position.
  if (level < 0 || level > kSource) return "UNKNOWN";
  return kNames[level];
}

Logger::Logger(std::shared_ptr<Sink> sink, bool sourceFlag) : sink_(std::move(sink)), sourceFlag_(sourceFlag) {}

namespace {

// 2026-01-31T23:59:58.123Z
std::string JsonTime() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Seconds and milliseconds come from one clock reading, so they cannot disagree: 1769903998123
  // splits into 23:59:58 on 2026-01-31 and .123.
  const std::tm tm = platform::UtcTime(static_cast<std::time_t>(ms / 1000));
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

// One object on one line: line breaks inside the message are escaped, and bytes that are not UTF-8 (query
// texts come from the wire) are replaced rather than failing the line.
std::string JsonLine(LogLevel level, std::string_view message, const char* sourceFile, unsigned sourceLine) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  // The ordered variant keeps the keys in the order they are inserted here; the plain json type
  // would sort them.
  nlohmann::ordered_json j;
  j["time"] = JsonTime();
  j["level"] = LevelName(level);
  j["pid"] = platform::ProcessId();
  j["message"] = message;
  if (sourceFile) j["source"] = fmt::format("{}:{}", ShortFile(sourceFile), sourceLine);
  std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

}  // namespace

// The tag and the pid rule below apply to text lines only; a JSON line carries level and pid
// whatever tagged says.
void Logger::Line(LogLevel level, bool tagged, std::string_view message, const SourceLoc& loc) {
  std::string line;
  if (Format() == LineFormat::kJson) {
    line = JsonLine(level, message, SourceFlag() ? loc.file_name() : nullptr, loc.line_number());
  } else {
    std::tm tm = platform::LocalTime(std::time(nullptr));
    line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (SourceFlag()) {
      fmt::format_to(std::back_inserter(line), "{}:{}: ", ShortFile(loc.file_name()), loc.line_number());
    }
    if (tagged) {
      if (gLevel.load(std::memory_order_relaxed) >= kInfo) {
        fmt::format_to(std::back_inserter(line), "[{}] pid[{}] ", LevelName(level), platform::ProcessId());
      } else {
        fmt::format_to(std::back_inserter(line), "[{}] ", LevelName(level));
      }
    }
    line += message;
    // The time prefix keeps line from being empty, so back() is valid even for an empty message.
    if (line.back() != '\n') line.push_back('\n');
  }
  // Formatting is done before locking; the mutex covers just the sink, so lines do not mix and
  // Reopen cannot run in the middle of a write.
  std::lock_guard<std::mutex> g(mu_);
  sink_->Write({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
}

void Logger::Reopen() {
  std::lock_guard<std::mutex> g(mu_);
  sink_->Reopen();
}

void Logger::Die() { platform::Exit(1); }

void Logger::RaisePanic(std::string message, const SourceLoc& loc) {
  // Logged before the throw, so the message is recorded even if the exception is caught and
  // dropped.
  Line(kError, false, message, loc);
  throw PanicError(message);
}

void SetLevel(LogLevel level) {
  if (level < kDisabled) level = kDisabled;
  if (level > kSource) level = kSource;
  std::lock_guard<std::mutex> g(gSetMu);
  Logger* out = gOut.load(std::memory_order_acquire);
  if (level == kSource) {
    gLevel.store(kDebug);
    if (out) out->SetSourceFlag(true);
  } else {
    gLevel.store(level);
    if (out) out->SetSourceFlag(false);
  }
  // Built here rather than through Current(), which would lock gSetMu a second time.
  if (!out) {
    // First use: create the standard error writer with the right flag.
    Retired().push_back(std::make_unique<Logger>(std::make_shared<StderrSink>(), level == kSource));
    gOut.store(Retired().back().get(), std::memory_order_release);
  }
}

LogLevel Level() { return gLevel.load(); }

Error UseLogfile(const std::string& path, const logfile::Options* opts) {
  Result<std::unique_ptr<logfile::LogFileWriter>> w =
      logfile::LogFileWriter::New(path, opts ? *opts : logfile::Options{});
  // On failure nothing has been replaced yet, so logging goes on through the previous output.
  if (!w.Ok()) return w.Err();
  Replace(std::make_shared<FileSink>(std::move(w).Value()));
  return {};
}

Error UseSyslog() {
  platform::OpenSyslog("qm-mysql-query");
  Replace(std::make_shared<SyslogSink>());
  return {};
}

Logger& GetOutput() { return *Current(); }

void ReopenLogfile() { Current()->Reopen(); }

void UseSink(std::shared_ptr<Sink> sink) { Replace(std::move(sink)); }

namespace detail {

// Does not compare level with gLevel; WriteStream does that through Enabled before calling.
void Emit(LogLevel level, std::string_view message, const SourceLoc& loc) {
  Current()->OutputTagged(level, message, loc);
}

void FatalExit() { platform::Exit(1); }

}  // namespace detail

namespace {

// Splits a stream into lines of at most kMaxLine bytes, as a line scanner does: a line ends at a line
// feed, a carriage return before it is dropped, a final unterminated line counts.
class LineScanner {
 public:
  static constexpr size_t kMaxLine = 64 * 1024;
  explicit LineScanner(platform::Reader& r) : r_(r) {}

  // Next line; the end-of-stream error at the end, another error on a read failure or an over-long line
  // (whose bytes seen so far are dropped).
  Result<std::string> Next() {
    for (;;) {
      size_t nl = buf_.find('\n', scanFrom_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        // The remainder may hold further complete lines that were never searched: "a\nb\nc"
        // returns "a" and leaves "b\nc", so the search restarts at 0.
        scanFrom_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > kMaxLine) return Error("line too long");
        return line;
      }
      // Everything up to here has no line feed, so the next round searches only the bytes about to
      // be appended.
      scanFrom_ = buf_.size();
      // Bounds the buffer when no line feed arrives. With full 8192-byte reads, eight give exactly
      // 65536 and pass, and the ninth trips this. What follows of the long line is then read as a
      // line of its own.
      if (buf_.size() > kMaxLine) {
        buf_.clear();
        scanFrom_ = 0;
        return Error("line too long");
      }
      if (eof_) {
        // Input that ends in a line feed leaves nothing here, so no extra empty line is produced.
        if (buf_.empty()) return Error::Eof();
        std::string line = std::move(buf_);
        buf_.clear();
        scanFrom_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      uint8_t chunk[8192];
      Result<size_t> n = r_.Read(chunk);
      if (!n.Ok()) {
        if (n.Err().IsEof()) {
          // Goes round once more so that an unterminated last line is returned before the
          // end-of-stream error.
          eof_ = true;
          continue;
        }
        return n.Err();
      }
      buf_.append(reinterpret_cast<const char*>(chunk), *n);
    }
  }

 private:
  platform::Reader& r_;
  std::string buf_;
  size_t scanFrom_ = 0;
  bool eof_ = false;
};

}  // namespace

// The thread owns the reader and runs until end of stream or too many errors. The caller must join
// or detach it, as destroying a joinable std::thread terminates the process.
std::thread WriteStream(LogLevel level, std::unique_ptr<platform::Reader> stream, std::string prefix) {
  return std::thread([level, stream = std::move(stream), prefix = std::move(prefix)]() mutable {
    if (!prefix.empty()) prefix += "  ";
    LineScanner scanner(*stream);
    int errors = 0;
    for (;;) {
      Result<std::string> line = scanner.Next();
      if (line.Ok()) {
        // Only consecutive failures count, over-long lines included: five are logged and retried,
        // the sixth ends the thread, and one good line starts the count afresh.
        errors = 0;
        if (Enabled(level)) detail::Emit(level, prefix + *line, SourceLoc::current());
        continue;
      }
      Error err = line.Err();
      if (err.IsEof()) return;
      if (errors < 5) {
        Write(kError, "error in log stream scanner: ", err.Message());
        errors++;
        continue;
      }
      Write(kError, "too many errors reading stream: ", err.Message());
      return;
    }
  });
}

}  // namespace qm::log
