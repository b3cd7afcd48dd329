#include "log/logfile.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>

#include "platform/process.h"

namespace qm::logfile {

FileOps& Ops() {
  static FileOps ops;
  return ops;
}

namespace {

std::string ForwardSlashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::string BackupStamp(std::time_t t) {
  std::tm tm = platform::UtcTime(t);
  return fmt::format("{:04d}{:02d}{:02d}.{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

}  // namespace

std::vector<BackupInfo> ListBackups(const std::string& path) {
  static const RE2 kBackup(R"(^\d{8}\.\d{4}(?:\.\d+)?$)");
  const std::string prefix = ForwardSlashes(path) + ".";
  std::vector<BackupInfo> out;
  for (const std::string& match : Ops().glob(prefix + "????????.????*")) {
    std::string name = ForwardSlashes(match);
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    std::string rest = name.substr(prefix.size());
    if (!RE2::FullMatch(rest, kBackup)) continue;
    BackupInfo info;
    info.path = match;
    info.ts = rest.substr(0, 13);
    if (rest.size() > 13) {
      std::string_view idx = std::string_view(rest).substr(14);
      auto [ptr, ec] = std::from_chars(idx.data(), idx.data() + idx.size(), info.index);
      if (ec != std::errc() || ptr != idx.data() + idx.size()) continue;
    }
    out.push_back(std::move(info));
  }
  std::sort(out.begin(), out.end(), [](const BackupInfo& a, const BackupInfo& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    return a.index > b.index;
  });
  return out;
}

Result<std::unique_ptr<LogFileWriter>> LogFileWriter::New(const std::string& path, Options opts) {
  std::unique_ptr<LogFileWriter> w(new LogFileWriter(path, opts));
  if (Error err = w->checkFile(0)) return err;
  return w;
}

Result<size_t> LogFileWriter::Write(std::span<const uint8_t> bytes) {
  if (Error err = checkFile(bytes.size())) {
    // The log cannot tell about its own file: standard error is told instead, once per distinct failure
    // (a file planted at the name, say, is refused at every line until it goes away).
    if (err.Message() != lastOpenError_) {
      lastOpenError_ = err.Message();
      const std::string line = "[ERROR] log file: " + lastOpenError_ + "\n";
      platform::WriteStderr({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
    }
    return err;
  }
  lastOpenError_.clear();
  return file_.Write(bytes);
}

Error LogFileWriter::Close() { return file_.Close(); }

Error LogFileWriter::checkFile(size_t n) {
  if (file_.IsOpen()) {
    Result<platform::FileIdentity> onDisk = platform::IdentifyPath(fileName_);
    Result<platform::FileIdentity> open = file_.Identify();
    if (!onDisk.Ok() || (open.Ok() && !open->SameFile(*onDisk))) {
      // Moved or deleted by someone else, or moved away with another file put under the name (what log
      // rotators do): go on in the file that has the name now, so that lines never end up in a file nobody
      // expects them in.
      (void)file_.Close();
    } else if (opts_.MaxSize > 0 && onDisk->size + static_cast<int64_t>(n) > opts_.MaxSize) {
      (void)file_.Close();
      rotate(Ops().now());
    }
  }
  if (!file_.IsOpen()) {
    Result<platform::AppendFile> f = platform::AppendFile::Open(fileName_, 0640);
    if (!f.Ok()) return f.Err();
    file_ = std::move(f).Value();
  }
  return {};
}

void LogFileWriter::rotate(std::time_t t) {
  std::vector<BackupInfo> list;
  bool listed = false;
  if (opts_.MaxBackups > 0) {
    list = ListBackups(fileName_);
    listed = true;
    const size_t keep = static_cast<size_t>(opts_.MaxBackups) - 1;
    if (list.size() >= static_cast<size_t>(opts_.MaxBackups)) {
      for (size_t i = keep; i < list.size(); i++) {
        (void)Ops().remove(list[i].path);
      }
      list.resize(keep);
    }
  }
  const std::string stamp = BackupStamp(t);
  std::string newName = fileName_ + "." + stamp;
  if (!lastBackup_) {
    if (!listed) list = ListBackups(fileName_);
    lastBackup_ = std::make_unique<BackupInfo>(list.empty() ? BackupInfo{} : list.front());
  }
  if (lastBackup_->ts == stamp) {
    lastBackup_->index++;
    newName += fmt::format(".{}", lastBackup_->index);
  } else {
    lastBackup_->ts = stamp;
    lastBackup_->index = 0;
  }
  (void)Ops().rename(fileName_, newName);
}

}  // namespace qm::logfile
