#include "log/logfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "log/tempdir.h"

namespace qm::logfile {
namespace {

using qm::testing::ReadFile;
using qm::testing::TempDir;
using qm::testing::WriteFile;

constexpr std::time_t k1949 = 1446666540;  // 2015-11-04 19:49:00 UTC

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Ops();
    Ops().now = [this] { return now_; };
  }
  void TearDown() override { Ops() = saved_; }

  std::unique_ptr<LogFileWriter> Open(Options opts) {
    auto w = LogFileWriter::New(path_, opts);
    EXPECT_TRUE(w.Ok()) << w.Err().Message();
    return std::move(w).Value();
  }
  static void Write(LogFileWriter& w, size_t n, char c = 'x') {
    std::string s(n, c);
    auto r = w.Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
    ASSERT_TRUE(r.Ok()) << r.Err().Message();
    EXPECT_EQ(*r, n);
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir_.Path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir_;
  std::string path_ = dir_.Path("agent.log");
  std::time_t now_ = k1949;
  FileOps saved_;
};

TEST_F(LogFileTest, WriteThatWouldExceedTheLimitRotatesFirst) {
  WriteFile(path_, std::string(60, 'o'));
  auto w = Open({.MaxSize = 100, .MaxBackups = 0});
  Write(*w, 50, 'n');
  EXPECT_EQ(ReadFile(path_ + ".20151104.1949"), std::string(60, 'o'));
  EXPECT_EQ(ReadFile(path_), std::string(50, 'n'));
}

TEST_F(LogFileTest, WriteLargerThanTheLimitGoesWholeIntoAFreshFile) {
  auto w = Open({.MaxSize = 10, .MaxBackups = 0});
  Write(*w, 25, 'a');
  EXPECT_EQ(ReadFile(path_), std::string(25, 'a'));
  EXPECT_EQ(ReadFile(path_ + ".20151104.1949"), "");  // the empty live file was rotated away first
}

TEST_F(LogFileTest, SameMinuteRotationsAreNumberedAndNumberingSurvivesARestart) {
  auto w = Open({.MaxSize = 10, .MaxBackups = 0});
  for (int i = 0; i < 4; i++) Write(*w, 8);
  EXPECT_EQ(Files(), (std::vector<std::string>{"agent.log", "agent.log.20151104.1949", "agent.log.20151104.1949.1",
                                               "agent.log.20151104.1949.2"}));
  w.reset();
  auto again = Open({.MaxSize = 10, .MaxBackups = 0});
  Write(*again, 8);
  EXPECT_TRUE(std::filesystem::exists(path_ + ".20151104.1949.3"));
  now_ += 60;
  Write(*again, 8);
  EXPECT_TRUE(std::filesystem::exists(path_ + ".20151104.1950"));
}

TEST_F(LogFileTest, MaxBackupsRemovesTheOldest) {
  WriteFile(path_ + ".20151104.1948", "b");
  WriteFile(path_ + ".20151104.1947", "a");
  WriteFile(path_, "live");
  auto w = Open({.MaxSize = 5, .MaxBackups = 2});
  Write(*w, 3);
  EXPECT_EQ(Files(), (std::vector<std::string>{"agent.log", "agent.log.20151104.1948", "agent.log.20151104.1949"}));
  EXPECT_EQ(ReadFile(path_ + ".20151104.1949"), "live");
}

TEST_F(LogFileTest, NamesThatAreNotBackupsAreNeitherCountedNorRemoved) {
  const std::vector<std::string> strangers = {"agent.log.old", "agent.log.2015110.1948", "agent.log.20151104.1948.x",
                                              "agent.log.20151104.19481"};
  for (const auto& s : strangers) WriteFile(dir_.Path(s), "s");
  WriteFile(path_ + ".20151104.1940", "only backup");
  EXPECT_EQ(ListBackups(path_).size(), 1u);
  auto w = Open({.MaxSize = 1, .MaxBackups = 1});
  Write(*w, 1);
  Write(*w, 1);
  for (const auto& s : strangers) EXPECT_TRUE(std::filesystem::exists(dir_.Path(s))) << s;
  EXPECT_FALSE(std::filesystem::exists(path_ + ".20151104.1940"));
}

TEST_F(LogFileTest, ZeroLimitsNeverRotateOrRemove) {
  for (int i = 0; i < 5; i++) WriteFile(path_ + ".20151104.184" + std::to_string(i), "b");
  auto w = Open({.MaxSize = 0, .MaxBackups = 0});
  for (int i = 0; i < 10; i++) Write(*w, 100);
  EXPECT_EQ(ReadFile(path_).size(), 1000u);
  auto k = Open({.MaxSize = 10, .MaxBackups = 0});
  Write(*k, 10);
  EXPECT_EQ(ListBackups(path_).size(), 6u);
}

TEST_F(LogFileTest, BackupListIsNewestFirst) {
  for (const char* s : {".20151104.1948", ".20151104.1948.2", ".20151104.1948.10", ".20141231.2359"})
    WriteFile(path_ + s, "b");
  std::vector<std::pair<std::string, int64_t>> got;
  for (const BackupInfo& b : ListBackups(path_)) got.emplace_back(b.ts, b.index);
  std::vector<std::pair<std::string, int64_t>> want = {
      {"20151104.1948", 10}, {"20151104.1948", 2}, {"20151104.1948", 0}, {"20141231.2359", 0}};
  EXPECT_EQ(got, want);
}

TEST_F(LogFileTest, DeletedOrMovedFileIsRecreated) {
  auto w = Open({.MaxSize = 0, .MaxBackups = 0});
  Write(*w, 3, 'a');
  std::filesystem::remove(path_);
  Write(*w, 2, 'b');
  EXPECT_EQ(ReadFile(path_), "bb");
  std::filesystem::rename(path_, dir_.Path("moved"));
  Write(*w, 1, 'c');
  EXPECT_EQ(ReadFile(path_), "c");
  EXPECT_EQ(ReadFile(dir_.Path("moved")), "bb");
}

// A log rotator that moves the file away and creates an empty one in its place: the name still exists, so a
// look-up by name alone would keep the writer in the moved file and the new file would stay empty.
TEST_F(LogFileTest, FileReplacedUnderTheNameIsWrittenFromTheNextLineOn) {
  auto w = Open({.MaxSize = 1000, .MaxBackups = 0});
  Write(*w, 3, 'a');
  std::filesystem::rename(path_, dir_.Path("agent.log.1"));
  WriteFile(path_, "");
  Write(*w, 2, 'b');
  EXPECT_EQ(ReadFile(path_), "bb");
  EXPECT_EQ(ReadFile(dir_.Path("agent.log.1")), "aaa");
  // The size limit applies to the new file, not to the moved one.
  Write(*w, 990, 'c');
  EXPECT_EQ(ReadFile(path_).size(), 992u);
}

TEST_F(LogFileTest, NewFileHasOwnerReadWriteGroupRead) {
  ::umask(022);
  auto w = Open({});
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(LogFileTest, StampIsUtcWhateverTheTimeZone) {
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  auto w = Open({.MaxSize = 1, .MaxBackups = 0});
  Write(*w, 1);
  Write(*w, 1);
  ::unsetenv("TZ");
  ::tzset();
  EXPECT_TRUE(std::filesystem::exists(path_ + ".20151104.1949"));
}

TEST_F(LogFileTest, UnwritableDirectoryIsAnErrorNotACrash) {
  auto w = LogFileWriter::New(dir_.Path("missing/dir/agent.log"), {});
  ASSERT_FALSE(w.Ok());
  EXPECT_NE(w.Err().Message().find("missing/dir/agent.log"), std::string::npos);
}

TEST_F(LogFileTest, FailedRenameKeepsWritingToTheLiveFile) {
  Ops().rename = [](const std::string&, const std::string&) { return Error("denied"); };
  auto w = Open({.MaxSize = 4, .MaxBackups = 0});
  Write(*w, 3, 'a');
  Write(*w, 3, 'b');
  EXPECT_EQ(ReadFile(path_), "aaabbb");
}

// Another local user may plant something at the log file's name in a shared folder: a link to a file the
// agent (often root) would then write into, a file of their own that the agent would fill, or a file anyone
// may write to. Each is refused with the path and the reason, and nothing is written through it.
TEST_F(LogFileTest, PlantedLinksAndForeignFilesAreRefused) {
  const std::string victim = dir_.Path("victim");
  WriteFile(victim, "precious");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    const char* reason;
    bool needsRoot;
  };
  const Case cases[] = {
      {"link to another file",
       [&](const std::string& p) {
         std::filesystem::create_symlink(victim, p);
         if (::geteuid() == 0) {
           ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0);  // planted by another user
         }
       },
       "refused: it is a symbolic link", false},
      {"dangling link", [&](const std::string& p) { std::filesystem::create_symlink(dir_.Path("none"), p); },
       "refused: it is a symbolic link", false},
      {"file of another user",
       [](const std::string& p) {
         WriteFile(p, "theirs");
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       "refused: owned by uid 65534", true},
      {"file anyone may write",
       [](const std::string& p) {
         WriteFile(p, "theirs");
         ASSERT_EQ(::chmod(p.c_str(), 0666), 0);
       },
       "refused: writable by other users", false},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "refused: not a regular file",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;
    std::filesystem::remove(path_);
    c.plant(path_);
    auto w = LogFileWriter::New(path_, {});
    ASSERT_FALSE(w.Ok());
    EXPECT_EQ(w.Err().Message().rfind("open " + path_ + ": " + c.reason, 0), 0u) << w.Err().Message();
    EXPECT_EQ(ReadFile(victim), "precious");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.Path("none")));
}

// The name is free for a moment at every rotation; a link planted in that moment is refused like any other,
// the line is lost rather than written through it, and the next write after the link is gone goes on.
TEST_F(LogFileTest, LinkPlantedAtRotationIsRefused) {
  const std::string victim = dir_.Path("victim");
  WriteFile(victim, "precious");
  Ops().rename = [&](const std::string& from, const std::string& to) {
    Error e = platform::Rename(from, to);
    std::filesystem::create_symlink(victim, from);
    return e;
  };
  auto w = Open({.MaxSize = 4, .MaxBackups = 0});
  Write(*w, 3, 'a');
  std::string line(3, 'b');
  ::testing::internal::CaptureStderr();
  auto r = w->Write({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
  auto again = w->Write({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.Ok());
  EXPECT_FALSE(again.Ok());
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_EQ(ReadFile(path_ + ".20151104.1949"), "aaa");
  // Told once on standard error, not at every line.
  EXPECT_EQ(err, "[ERROR] log file: open " + path_ + ": refused: it is a symbolic link\n");
  Ops().rename = saved_.rename;
  std::filesystem::remove(path_);
  Write(*w, 3, 'c');
  EXPECT_EQ(ReadFile(path_), "ccc");
}

}  // namespace
}  // namespace qm::logfile
