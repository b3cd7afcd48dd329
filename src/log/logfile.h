// A log file that rotates to time-stamped backups when it would exceed a size limit, keeps a bounded
// number of backups, and recreates itself when somebody else moves or deletes it. The file is opened as
// platform::AppendFile opens files: created exclusively, never through a symbolic link, and an existing file
// of another user or writable by others is refused (so is the name after a rotation).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/files.h"
#include "runtime/error.h"

namespace qm::logfile {

struct Options {
  int64_t MaxSize = 0;  // bytes; 0 or less: never rotate
  int MaxBackups = 0;   // 0 or less: keep all
};

struct BackupInfo {
  std::string ts;  // YYYYMMDD.HHMM (UTC)
  int64_t index = 0;
  std::string path;  // the file as listed, empty for one not yet made
  friend bool operator==(const BackupInfo& a, const BackupInfo& b) { return a.ts == b.ts && a.index == b.index; }
};

// File-system operations used for rotation; replaceable so that tests can watch or fail them.
struct FileOps {
  std::function<std::vector<std::string>(const std::string&)> glob = platform::Glob;
  std::function<Error(const std::string&)> remove = platform::Remove;
  std::function<Error(const std::string&, const std::string&)> rename = platform::Rename;
  std::function<std::time_t()> now = [] { return std::time(nullptr); };
};
FileOps& Ops();

// The backups of path on disk, newest first.
std::vector<BackupInfo> ListBackups(const std::string& path);

class LogFileWriter {
 public:
  static Result<std::unique_ptr<LogFileWriter>> New(const std::string& path, Options opts);

  // Appends all bytes in one write, rotating first when the file would grow past the limit.
  Result<size_t> Write(std::span<const uint8_t> bytes);
  // Closes the file; a later Write opens it again.
  Error Close();

 private:
  LogFileWriter(std::string path, Options opts) : fileName_(std::move(path)), opts_(opts) {}
  Error checkFile(size_t n);
  void rotate(std::time_t t);

  std::string fileName_;
  platform::AppendFile file_;
  Options opts_;
  std::unique_ptr<BackupInfo> lastBackup_;
  std::string lastOpenError_;  // the last failure to open the file, reported once
};

}  // namespace qm::logfile
