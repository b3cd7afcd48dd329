/*
 * Drives the process-wide logger through its free functions and checks the lines that arrive in a
 * capturing sink, a log file or a JSON record. Level, format and sink are shared by the whole
 * process, so the fixture puts them into a known state around each test. The text tests mostly
 * strip the timestamp with Message and compare the rest exactly. The stream tests feed WriteStream
 * from a scripted reader and join it before looking at the sink.
 */
#include "log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>

#include "log/log_capture.h"
#include "log/tempdir.h"

namespace qm::log {
namespace {

// The message part of a line: what follows the date, the time and (when on) the source location.
std::string Message(const std::string& line) {
  // The pattern is anchored at the line start, so a similar date later in the message survives.
  // "2024/01/02 03:04:05 log_test.cc:12: [INFO] x" becomes "[INFO] x"; a line without the header
  // comes back unchanged.
  static const std::regex kHeader(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (\S+:\d+: )?)");
  return std::regex_replace(line, kHeader, "");
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLevel(kInfo);
    // gtest builds a new fixture object for each test, so the sink starts empty. Installing it
    // also replaces an output left by an earlier test, such as a log file.
    UseSink(sink_);
  }
  // SetUp does not touch the format, so without the reset here a JSON test would change the output
  // of the tests after it.
  void TearDown() override {
    SetLevel(kInfo);
    SetFormat(LineFormat::kText);
  }
  std::shared_ptr<qm::testing::LogCapture> sink_ = std::make_shared<qm::testing::LogCapture>();
  // This is the id of the test process itself. The child of a death test has another one, so
  // FatalWritesTheLineAndExitsWithOne matches digits instead.
  std::string pid_ = std::to_string(::getpid());
};

TEST_F(LogTest, DefaultLevelTagsWithLevelAndProcessId) {
  Debugf("never {}", 1);
  Printf("hello {}", 42);
  auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*)"))) << lines[0];
  EXPECT_EQ(Message(lines[0]), "[INFO] pid[" + pid_ + "] hello 42");
}

TEST_F(LogTest, BelowInfoTheProcessIdIsLeftOut) {
  // The pid tag depends on the level that is set, not on the level of the line: at kWarn even the
  // error line goes without it.
  SetLevel(kWarn);
  Warn("disk", "full");
  Print("not shown");
  Write(kError, "code ", 7);
  Write(kVerbose, "not shown either");
  auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Message(lines[0]), "[WARN] diskfull");
  EXPECT_EQ(Message(lines[1]), "[ERROR] code 7");
}

TEST_F(LogTest, OperandsJoinLikeAPlainPrintAndLnFormsJoinWithBlanks) {
  // A blank goes only between two neighbours that are both not strings: 1 and 2 give "1 2", while
  // "n=" and 1, or 2 and "x", touch.
  Print("n=", 1, 2, "x", Error("bad"));
  Println("a", 1, "b");
  auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Message(lines[0]), "[INFO] pid[" + pid_ + "] n=1 2xbad");
  EXPECT_EQ(Message(lines[1]), "[INFO] pid[" + pid_ + "] a 1 b");  // one line break, not two
}

TEST_F(LogTest, SourceLevelAddsFileAndLineUntilALevelBelowIt) {
  // A level above the range reads back as kDebug but still switches the source location on.
  // Setting 6 switches it off again while debug lines keep passing.
  SetLevel(9);
  EXPECT_EQ(Level(), kDebug);
  Debug("with location");
  SetLevel(6);
  Debug("without");
  auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The blank before the file name shows that the directory part of the path is cut off.
  EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"( log_test\.cc:\d+: \[DEBUG\] pid\[\d+\] with location$)")))
      << lines[0];
  EXPECT_FALSE(std::regex_search(lines[1], std::regex(R"(log_test\.cc)"))) << lines[1];
}

TEST_F(LogTest, NegativeLevelDisablesEverythingButFatalStillExits) {
  SetLevel(-3);
  EXPECT_EQ(Level(), kDisabled);
  Print("x");
  Warn("x");
  // Write with kFatal obeys the level and returns, or the test would end here. Only Fatal below
  // exits, even with logging disabled.
  Write(kFatal, "x");
  EXPECT_TRUE(sink_->Lines().empty());
  EXPECT_EXIT(Fatal("gone"), ::testing::ExitedWithCode(1), "");
}

TEST_F(LogTest, FatalWritesTheLineAndExitsWithOne) {
  // Into a log file, which the parent reads once the child is gone (the file is the agent's own: a name
  // such as /dev/stderr, a link to a device, is refused as a log file).
  qm::testing::TempDir dir;
  const std::string path = dir.Path("agent.log");
  // The block runs in a child process, whose memory is lost at exit, so a captured text could not
  // be checked here. Exit code 3 tells a log file that failed to open from the expected 1.
  EXPECT_EXIT(
      {
        UseSink(std::make_shared<qm::testing::LogCapture>());
        SetLevel(kInfo);
        if (!UseLogfile(path, nullptr).Ok()) std::_Exit(3);
        Fatalf("cannot go on: {}", "reason");
      },
      ::testing::ExitedWithCode(1), "");
  const std::string written = qm::testing::ReadFile(path);
  EXPECT_TRUE(std::regex_search(written, std::regex(R"(\[FATAL\] pid\[[0-9]+\] cannot go on: reason\n$)"))) << written;
}

TEST_F(LogTest, GetOutputWritesWithoutTagRegardlessOfLevel) {
  SetLevel(kDisabled);
  Logger& out = GetOutput();
  out.Printf("plain {}", 1);
  // Panic writes its line first and throws afterwards, which is why "boom" is found in the sink.
  EXPECT_THROW(out.Panic("boom"), PanicError);
  auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Message(lines[0]), "plain 1");
  EXPECT_EQ(Message(lines[1]), "boom");
}

TEST_F(LogTest, UseLogfileSwitchesOutputAndReportsFailures) {
  qm::testing::TempDir dir;
  // The directory does not exist, so opening fails. The former output must stay in place, and the
  // next Print shows that it does.
  Error bad = UseLogfile(dir.Path("no/such/dir/x.log"), nullptr);
  EXPECT_FALSE(bad.Ok());
  Print("still to the old output");
  ASSERT_TRUE(UseLogfile(dir.Path("agent.log"), nullptr).Ok());
  Print("into the file");
  // Only the line printed after the failed switch is here; the one after the successful switch
  // went to the file alone.
  EXPECT_EQ(sink_->Lines().size(), 1u);
  EXPECT_NE(qm::testing::ReadFile(dir.Path("agent.log")).find("] into the file\n"), std::string::npos);
}

// A reader over fixed chunks, then end of stream or a lasting error.
class ScriptedReader : public platform::Reader {
 public:
  ScriptedReader(std::vector<std::string> chunks, bool failForever)
      : chunks_(std::move(chunks)), failForever_(failForever) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (next_ < chunks_.size()) {
      const std::string& c = chunks_[next_];
      // One call returns bytes of one chunk at most, so the chunk borders decide where the
      // consumer's reads are cut. A chunk larger than buf is handed out over several calls: 70007
      // bytes through a 4096-byte buffer take 18.
      size_t n = std::min(c.size() - off_, buf.size());
      std::copy_n(c.data() + off_, n, buf.data());
      off_ += n;
      if (off_ == c.size()) next_++, off_ = 0;
      return n;
    }
    // next_ stays past the end, so every further call fails the same way, and the consumer must
    // limit its own retries.
    if (failForever_) return Error("device gone");
    return Error::Eof();
  }

 private:
  std::vector<std::string> chunks_;
  size_t next_ = 0;
  size_t off_ = 0;
  bool failForever_;
};

TEST_F(LogTest, WriteStreamCopiesLinesWithPrefixAndFilters) {
  // The first CRLF is split over two reads and must still count as one line end, without a stray
  // "\r" or an empty line. "b" has no line break and is written when the stream ends. The join
  // makes sure that copying is over before the sink is read.
  WriteStream(kWarn, std::make_unique<ScriptedReader>(std::vector<std::string>{"a\r", "\nb"}, false), "(stdout)")
      .join();
  SetLevel(kError);
  WriteStream(kWarn, std::make_unique<ScriptedReader>(std::vector<std::string>{"c\n"}, false), "(stdout)").join();
  auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(Message(lines[0]), "[WARN] pid[" + pid_ + "] (stdout)  a");
  EXPECT_EQ(Message(lines[1]), "[WARN] pid[" + pid_ + "] (stdout)  b");
}

TEST_F(LogTest, WriteStreamGivesUpAfterSixErrorsInARow) {
  WriteStream(kInfo, std::make_unique<ScriptedReader>(std::vector<std::string>{"ok\n"}, true), "").join();
  auto lines = sink_->Lines();
  // One good line, five scanner errors and the closing message make seven; the sixth error in a
  // row ends the copying instead of being reported like the others.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(Message(lines[0]), "[INFO] pid[" + pid_ + "] ok");
  for (int i = 1; i <= 5; i++)
    EXPECT_EQ(Message(lines[i]), "[ERROR] pid[" + pid_ + "] error in log stream scanner: device gone");
  EXPECT_EQ(Message(lines[6]), "[ERROR] pid[" + pid_ + "] too many errors reading stream: device gone");
}

TEST_F(LogTest, OverlongLineIsAReadErrorAndCopyingGoesOn) {
  std::string huge(70000, 'x');
  WriteStream(kInfo, std::make_unique<ScriptedReader>(std::vector<std::string>{huge + "\nafter\n"}, false), "").join();
  // The bytes past the limit are dropped with an error; reading goes on with the rest of the stream.
  auto lines = sink_->Lines();
  // The number of lines between the first error and "after" is left open; only the first and the
  // last are pinned.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(Message(lines[0]).find("error in log stream scanner: "), std::string::npos);
  EXPECT_EQ(Message(lines.back()), "[INFO] pid[" + pid_ + "] after");
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([t] {
      // Each thread repeats its own letter, so a line mixed from two threads fails the pattern
      // below, and a lost or misplaced line break changes the count of 4 * 200 = 800.
      for (int i = 0; i < 200; i++) Printf("{}", std::string(100, static_cast<char>('a' + t)));
    });
  for (auto& t : ts) t.join();
  auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) EXPECT_TRUE(std::regex_search(l, std::regex(R"(\] (a{100}|b{100}|c{100}|d{100})$)")));
}

TEST_F(LogTest, JsonFormatWritesOneObjectPerLine) {
  SetFormat(LineFormat::kJson);
  Printf("hello {}", 42);
  Debug("filtered as in text");
  Warnln("a", 1);  // the line break of the ln forms is not part of the message
  GetOutput().Print("plain");
  EXPECT_THROW(GetOutput().Panic("boom"), PanicError);
  SetLevel(kWarn);
  Warn("below INFO the process id stays");
  SetLevel(kSource);
  Print("with location");

  const auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 6u);
  // Six records remain because the Debug call is filtered at kInfo. Output without a tag in text
  // still needs a level in JSON: Print gets INFO and Panic gets ERROR.
  const std::pair<const char*, const char*> want[] = {{"INFO", "hello 42"},
                                                      {"WARN", "a 1"},
                                                      {"INFO", "plain"},
                                                      {"ERROR", "boom"},
                                                      {"WARN", "below INFO the process id stays"},
                                                      {"INFO", "with location"}};
  for (size_t i = 0; i < lines.size(); i++) {
    // ordered_json keeps the keys as written; plain json would sort them and hide a change of
    // order.
    const auto j = nlohmann::ordered_json::parse(lines[i]);
    std::vector<std::string> keys;
    for (const auto& item : j.items()) keys.push_back(item.key());
    std::vector<std::string> wantKeys{"time", "level", "pid", "message"};
    // Only the last record was logged at kSource, so only it carries the location, as the final
    // key.
    if (i == 5) wantKeys.push_back("source");
    EXPECT_EQ(keys, wantKeys) << lines[i];
    EXPECT_TRUE(
        std::regex_match(j["time"].get<std::string>(), std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)")))
        << lines[i];
    EXPECT_EQ(j["level"], want[i].first) << lines[i];
    EXPECT_EQ(j["pid"], ::getpid()) << lines[i];
    EXPECT_EQ(j["message"], want[i].second) << lines[i];
  }
  EXPECT_TRUE(std::regex_match(nlohmann::json::parse(lines[5])["source"].get<std::string>(),
                               std::regex(R"(log_test\.cc:\d+)")));
}

TEST_F(LogTest, JsonLinesSurviveLineBreaksQuotesAndBytesThatAreNotUtf8) {
  SetFormat(LineFormat::kJson);
  // The line breaks must be escaped to keep the record on one physical line. Each of the two
  // invalid bytes turns into its own U+FFFD, so parsing the line succeeds.
  Print("select \"a\"\nfrom t where b = '\xff\xfe'\r\tend");
  const auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 1u) << sink_->Text();
  EXPECT_EQ(nlohmann::json::parse(lines[0])["message"], "select \"a\"\nfrom t where b = '\uFFFD\uFFFD'\r\tend");
}

TEST(LogFormat, ParsesTheTwoWordsOnly) {
  EXPECT_EQ(ParseFormat("text"), LineFormat::kText);
  EXPECT_EQ(ParseFormat("json"), LineFormat::kJson);
  // The match is exact: another case, a trailing blank or an empty word gives no value.
  for (const char* bad : {"JSON", "", "logfmt", "json "}) EXPECT_FALSE(ParseFormat(bad).has_value()) << bad;
}

}  // namespace
}  // namespace qm::log
