// The process-wide log: eight levels, a header of local date and time on every line, a level tag (with the
// process id at INFO and more verbose), and a line writer that goes to standard error or to a rotating file.
//
// The families Debug/Print/Warn/Fatal/Write take operands and join them as a plain print does (a blank
// between two operands when neither is text); the -f forms take a {fmt} format; the -ln forms join every
// operand with blanks. A line that fails the level filter is not formatted.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "log/logfile.h"
#include "platform/files.h"
#include "runtime/error.h"

namespace qm::log {

using LogLevel = int;
inline constexpr LogLevel kDisabled = 0;
inline constexpr LogLevel kFatal = 1;
inline constexpr LogLevel kError = 2;
inline constexpr LogLevel kWarn = 3;
inline constexpr LogLevel kInfo = 4;
inline constexpr LogLevel kVerbose = 5;
inline constexpr LogLevel kDebug = 6;
inline constexpr LogLevel kSource = 7;

std::string_view LevelName(LogLevel level);

// The shape of every line. Text: the date and time header, the level tag and the message. JSON: one object per
// line with "time" (UTC, RFC 3339 with milliseconds), "level", "pid" and "message" (and "source" when source
// locations are on), for the journal and log shippers.
enum class LineFormat { kText, kJson };
void SetFormat(LineFormat format);
LineFormat Format();
// "text" or "json"; any other word gives no format.
std::optional<LineFormat> ParseFormat(std::string_view word);

// Where finished lines go.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::span<const uint8_t> bytes) = 0;  // errors are ignored: a failed line is lost
  // Closes what the sink writes to, so that the next line opens it again by its name (after log rotation);
  // nothing for sinks without a file.
  virtual void Reopen() {}
};

// Where a logging call was made (the builtins are evaluated at the call site as default arguments).
struct SourceLoc {
  const char* file = "";
  unsigned line = 0;
  static constexpr SourceLoc current(const char* f = __builtin_FILE(), unsigned l = __builtin_LINE()) { return {f, l}; }
  const char* file_name() const { return file; }
  unsigned line_number() const { return line; }
};

// The first operand of a print-style call; remembers where the call was made.
struct Text {
  std::string_view text;
  SourceLoc loc;
  Text(const char* s, SourceLoc l = SourceLoc::current()) : text(s), loc(l) {}         // NOLINT
  Text(std::string_view s, SourceLoc l = SourceLoc::current()) : text(s), loc(l) {}    // NOLINT
  Text(const std::string& s, SourceLoc l = SourceLoc::current()) : text(s), loc(l) {}  // NOLINT
};

// A compile-time checked format string that remembers where the call was made.
template <typename... Args>
struct FormatAt {
  fmt::format_string<Args...> fmt;
  SourceLoc loc;
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatAt(const S& s, SourceLoc l = SourceLoc::current())  // NOLINT
      : fmt(s), loc(l) {}
  FormatAt(fmt::basic_runtime<char> r, SourceLoc l = SourceLoc::current())  // NOLINT
      : fmt(r), loc(l) {}
};
template <typename... Args>
using Fmt = FormatAt<std::type_identity_t<Args>...>;

namespace detail {
template <typename T>
inline constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

template <typename T>
void AppendOperand(std::string& out, const T& v) {
  if constexpr (kIsText<T>) {
    out += std::string_view(v);
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// Print joining: a blank between two operands when neither is text.
template <typename... Rest>
std::string JoinPrint(std::string_view first, const Rest&... rest) {
  std::string out(first);
  [[maybe_unused]] bool prevText = true;
  (
      [&] {
        constexpr bool text = kIsText<Rest>;
        if (!prevText && !text) out.push_back(' ');
        AppendOperand(out, rest);
        prevText = text;
      }(),
      ...);
  return out;
}

// Line joining: a blank between every two operands, and a final line break.
template <typename... Rest>
std::string JoinLine(std::string_view first, const Rest&... rest) {
  std::string out(first);
  ((out.push_back(' '), AppendOperand(out, rest)), ...);
  out.push_back('\n');
  return out;
}
}  // namespace detail

// A panic raised through Logger::Panic: a fatal programming error that ends the calling task.
class PanicError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The plain line writer: a header (local date and time, and the source location when that flag is on),
// then the message, one whole line per write under its own lock. Handed to code that wants a plain logger.
// In the JSON format its plain lines carry the level INFO (FATAL for the Fatal forms, ERROR for Panic).
class Logger {
 public:
  Logger(std::shared_ptr<Sink> sink, bool sourceFlag);

  void Output(std::string_view message, const SourceLoc& loc) { Line(kInfo, false, message, loc); }
  // A line of the level families: "[LEVEL] pid[N] message" (without the process id below INFO) in text form.
  void OutputTagged(LogLevel level, std::string_view message, const SourceLoc& loc) { Line(level, true, message, loc); }
  // Reopens the sink between two lines.
  void Reopen();
  bool SourceFlag() const { return sourceFlag_.load(std::memory_order_relaxed); }
  void SetSourceFlag(bool on) { sourceFlag_.store(on, std::memory_order_relaxed); }

  template <typename... A>
  void Print(Text first, const A&... rest) {
    Output(detail::JoinPrint(first.text, rest...), first.loc);
  }
  template <typename... A>
  void Printf(Fmt<A...> f, A&&... args) {
    Output(fmt::format(f.fmt, std::forward<A>(args)...), f.loc);
  }
  template <typename... A>
  void Println(Text first, const A&... rest) {
    Output(detail::JoinLine(first.text, rest...), first.loc);
  }
  template <typename... A>
  [[noreturn]] void Fatal(Text first, const A&... rest) {
    Line(kFatal, false, detail::JoinPrint(first.text, rest...), first.loc);
    Die();
  }
  template <typename... A>
  [[noreturn]] void Fatalf(Fmt<A...> f, A&&... args) {
    Line(kFatal, false, fmt::format(f.fmt, std::forward<A>(args)...), f.loc);
    Die();
  }
  template <typename... A>
  [[noreturn]] void Fatalln(Text first, const A&... rest) {
    Line(kFatal, false, detail::JoinLine(first.text, rest...), first.loc);
    Die();
  }
  template <typename... A>
  [[noreturn]] void Panic(Text first, const A&... rest) {
    RaisePanic(detail::JoinPrint(first.text, rest...), first.loc);
  }
  template <typename... A>
  [[noreturn]] void Panicf(Fmt<A...> f, A&&... args) {
    RaisePanic(fmt::format(f.fmt, std::forward<A>(args)...), f.loc);
  }
  template <typename... A>
  [[noreturn]] void Panicln(Text first, const A&... rest) {
    RaisePanic(detail::JoinLine(first.text, rest...), first.loc);
  }

 private:
  void Line(LogLevel level, bool tagged, std::string_view message, const SourceLoc& loc);
  [[noreturn]] static void Die();
  [[noreturn]] void RaisePanic(std::string message, const SourceLoc& loc);

  std::shared_ptr<Sink> sink_;
  std::atomic<bool> sourceFlag_;
  std::mutex mu_;
};

// Level and output.
void SetLevel(LogLevel level);
LogLevel Level();
extern std::atomic<int> gLevel;
inline bool Enabled(LogLevel level) { return gLevel.load(std::memory_order_relaxed) >= level; }
Error UseLogfile(const std::string& path, const logfile::Options* opts);
// Lines go to the system log from now on.
Error UseSyslog();
Logger& GetOutput();
// The log file is closed and opened again by its name at the next line (log rotation's SIGHUP).
void ReopenLogfile();
// Replaces the output by the given sink (tests and tools); keeps the header flags.
void UseSink(std::shared_ptr<Sink> sink);

namespace detail {
void Emit(LogLevel level, std::string_view message, const SourceLoc& loc);
[[noreturn]] void FatalExit();
}  // namespace detail

#define QM_LOG_FAMILY(Name, LEVEL)                                                                \
  template <typename... A>                                                                        \
  void Name(Text first, const A&... rest) {                                                       \
    if (Enabled(LEVEL)) detail::Emit(LEVEL, detail::JoinPrint(first.text, rest...), first.loc);   \
  }                                                                                               \
  template <typename... A>                                                                        \
  void Name##f(Fmt<A...> f, A&&... args) {                                                        \
    if (Enabled(LEVEL)) detail::Emit(LEVEL, fmt::format(f.fmt, std::forward<A>(args)...), f.loc); \
  }                                                                                               \
  template <typename... A>                                                                        \
  void Name##ln(Text first, const A&... rest) {                                                   \
    if (Enabled(LEVEL)) detail::Emit(LEVEL, detail::JoinLine(first.text, rest...), first.loc);    \
  }

QM_LOG_FAMILY(Debug, kDebug)
QM_LOG_FAMILY(Print, kInfo)
QM_LOG_FAMILY(Warn, kWarn)
#undef QM_LOG_FAMILY

template <typename... A>
[[noreturn]] void Fatal(Text first, const A&... rest) {
  if (Enabled(kFatal)) detail::Emit(kFatal, detail::JoinPrint(first.text, rest...), first.loc);
  detail::FatalExit();
}
template <typename... A>
[[noreturn]] void Fatalf(Fmt<A...> f, A&&... args) {
  if (Enabled(kFatal)) detail::Emit(kFatal, fmt::format(f.fmt, std::forward<A>(args)...), f.loc);
  detail::FatalExit();
}
template <typename... A>
[[noreturn]] void Fatalln(Text first, const A&... rest) {
  if (Enabled(kFatal)) detail::Emit(kFatal, detail::JoinLine(first.text, rest...), first.loc);
  detail::FatalExit();
}

template <typename... A>
void Write(LogLevel level, Text first, const A&... rest) {
  if (Enabled(level)) detail::Emit(level, detail::JoinPrint(first.text, rest...), first.loc);
}
template <typename... A>
void Writef(LogLevel level, Fmt<A...> f, A&&... args) {
  if (Enabled(level)) detail::Emit(level, fmt::format(f.fmt, std::forward<A>(args)...), f.loc);
}
template <typename... A>
void Writeln(LogLevel level, Text first, const A&... rest) {
  if (Enabled(level)) detail::Emit(level, detail::JoinLine(first.text, rest...), first.loc);
}

// Copies a stream into the log line by line on a task of its own; returns that task's thread.
std::thread WriteStream(LogLevel level, std::unique_ptr<platform::Reader> stream, std::string prefix);

}  // namespace qm::log
