// File operations the rest of the code needs, kept here so that a port touches one folder.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "runtime/error.h"

namespace qm::platform {

// Paths matching a wildcard pattern (? one character, * any run), sorted; an error or no match gives none.
std::vector<std::string> Glob(const std::string& pattern);
Error Remove(const std::string& path);
Error Rename(const std::string& from, const std::string& to);
// Size of the file at path, looked up by name.
Result<int64_t> FileSize(const std::string& path);

// Which file a name or an open descriptor stands for, and its size.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  bool SameFile(const FileIdentity& o) const { return device == o.device && inode == o.inode; }
};
// The file at path, looked up by name.
Result<FileIdentity> IdentifyPath(const std::string& path);

// What a name itself is: a symbolic link is reported as one, not followed.
struct PathInfo {
  enum class Kind { kAbsent, kRegular, kDirectory, kSymlink, kSocket, kOther };
  Kind kind = Kind::kAbsent;
  uint32_t uid = 0;
  bool writableByOthers = false;
};
// Kind kAbsent when nothing has the name; an error only when the name cannot be looked at.
Result<PathInfo> LookAtPath(const std::string& path);

// A file opened for one pass from start to end, as a C stream (what the capture library reads a capture
// file from). Its buffer of bufferBytes turns the library's many small reads into few large ones (one
// system call per 4 kB block otherwise), and the kernel is told to read ahead. The buffer must outlive the
// stream: keep it until the stream is closed. Errors read "<path>: <reason>".
struct SequentialFile {
  std::FILE* stream = nullptr;
  std::unique_ptr<char[]> buffer;
};
Result<SequentialFile> OpenSequential(const std::string& path, size_t bufferBytes);
// Closes a stream that nobody else took over (the capture library closes the ones it opened on).
void CloseSequential(SequentialFile& f);
// A regular file mapped read-only into memory and read as a C stream whose buffer is the mapping: every
// fread copies straight from the mapping into the reader's buffer, with no system call and no second copy
// (what the capture library reads capture files from). The stream reads the file as it was when mapped,
// from start to end; it cannot seek. Files that cannot be mapped (a FIFO, a device, an empty file) give an
// error, and the caller reads them as a stream instead. Errors read "<path>: <reason>".
class FileMapping;
struct MappedFile {
  std::FILE* stream = nullptr;
  // Owns the mapping the stream reads: destroy it only after the stream is closed (it then unmaps).
  std::unique_ptr<FileMapping> mapping;
};
Result<MappedFile> OpenMapped(const std::string& path);
// Closes a stream that nobody else took over, then unmaps.
void CloseMapped(MappedFile& f);
// Runs read(arg), a call that reads the mapping (through its stream, directly or inside a library), so
// that the file shrinking under the mapping (another program truncating it while it is read, which makes
// the pages past the new end fault) ends the call instead of the process. Returns false when that
// happened: read's frames are then left without unwinding, so read must be a plain call into C code that
// owns nothing needing a destructor, and the stream must not be read again (only closed). The mapped
// stream takes no lock of its own, so that such an abandoned read leaves none held. A fault anywhere else
// is as fatal as ever.
bool ReadMappedGuarded(const FileMapping& mapping, void (*read)(void*), void* arg);
// While a MappedReadScope lives on a thread, a read of the mapping's pages past the end of a file that
// shrank after it was mapped (which would otherwise end the process with a bus error) reads zeros instead,
// and FileShrank() turns true. Unlike ReadMappedGuarded, nothing is abandoned: the code reading the
// mapping (any code, with locks and destructors) runs on with zeros where the file's bytes were, so a
// reader checks FileShrank() after each piece it took from the mapping and drops what it read when it is
// set. Scopes do not nest with each other. A ReadMappedGuarded call inside a scope (FileMapping::Prefault
// makes one) takes the faults of its own reads and gives the thread back to the scope when it returns.
class MappedReadScope {
 public:
  explicit MappedReadScope(const FileMapping& mapping);
  ~MappedReadScope();
  MappedReadScope(const MappedReadScope&) = delete;
  MappedReadScope& operator=(const MappedReadScope&) = delete;
  bool FileShrank() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};
class FileMapping {
 public:
  ~FileMapping();
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  size_t Size() const { return size_; }
  // The file's bytes as they were when mapped (read them under a MappedReadScope or ReadMappedGuarded).
  const unsigned char* Data() const { return base_; }
  // Reads [offset, offset + length) of the file in and maps it, in one request: a reader going through
  // the file asks for the stretch ahead of it, instead of taking a page fault every few pages.
  void Prefault(size_t offset, size_t length) const;
  // Drops the pages of [offset, offset + length) (whole pages only) from the mapping: they take no memory
  // until read again, when they come back from the file.
  void Release(size_t offset, size_t length) const;

 private:
  friend Result<MappedFile> OpenMapped(const std::string& path);
  friend bool ReadMappedGuarded(const FileMapping& mapping, void (*read)(void*), void* arg);
  friend struct MappedStreamIo;
  friend class MappedReadScope;
  FileMapping(const unsigned char* base, size_t size) : base_(base), size_(size) {}
  const unsigned char* base_;
  size_t size_;
  size_t pos_ = 0;  // the stream's read position
};
// Keeps the stretch of a mapping ahead of its reader mapped in, and the stretch well behind it released, on
// a thread of its own: the page-table work of reading a large file from start to end (mapping its pages in,
// and taking them down again at the end) then runs beside the reader instead of in it. The reader tells its
// position with Reached, which costs a comparison except once per step. Pages read again after their
// release come back from the file. Destroy it before the mapping.
class MappingPager {
 public:
  explicit MappingPager(const FileMapping& mapping);
  ~MappingPager();
  MappingPager(const MappingPager&) = delete;
  MappingPager& operator=(const MappingPager&) = delete;
  void Reached(size_t pos) {
    if (pos >= nextReport_) report(pos);
  }
  // Mapped in ahead of the reader, in steps of kStep; released once this far behind it.
  static constexpr size_t kStep = size_t{2} << 20;
  static constexpr size_t kAhead = size_t{8} << 20;
  static constexpr size_t kBehind = size_t{4} << 20;

 private:
  struct Shared;
  void report(size_t pos);
  std::unique_ptr<Shared> shared_;
  size_t nextReport_ = 0;
};
Error MakeDirs(const std::string& path);
// Creates an empty file, readable only by this user, in the system's temporary folder; returns its path.
Result<std::string> MakeTempFile(const std::string& prefix);
// The whole content of a file.
Result<std::string> ReadWholeFile(const std::string& path);

// A file opened for appending; closes itself.
class AppendFile {
 public:
  // Opens for appending, creating the file with the given permission bits when absent (exclusively: never
  // through a file or link that appears at the name meanwhile). A symbolic link at the path, and an existing
  // file that is not a regular file, belongs to another user than this process's or is writable by other
  // users, are refused with an error naming the path and the reason ("open <path>: refused: ...").
  static Result<AppendFile> Open(const std::string& path, unsigned mode);
  AppendFile() = default;
  AppendFile(AppendFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  AppendFile& operator=(AppendFile&& o) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile() { (void)Close(); }

  bool IsOpen() const { return fd_ >= 0; }
  // The open file itself, whatever name it has now (or none).
  Result<FileIdentity> Identify() const;
  // Writes all bytes in one append; returns the count written.
  Result<size_t> Write(std::span<const uint8_t> bytes);
  Error Close();

 private:
  explicit AppendFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A readable byte stream (for example an inherited descriptor).
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; 0 bytes with the end-of-stream error at the end.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

// A Reader over a file descriptor it owns.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  ~FdReader() override;
  Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  int fd_;
};

// Writes to standard error in one call.
void WriteStderr(std::span<const uint8_t> bytes);

}  // namespace qm::platform
