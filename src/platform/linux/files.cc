#include "platform/files.h"

#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace qm::platform {

namespace {
Error ErrnoError(const std::string& op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}
}  // namespace

std::vector<std::string> Glob(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (glob(pattern.c_str(), GLOB_NOESCAPE, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; i++) out.emplace_back(g.gl_pathv[i]);
  }
  globfree(&g);
  return out;
}

Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return ErrnoError("remove", path, errno);
  return {};
}

Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return ErrnoError("rename", from, errno);
  return {};
}

Result<int64_t> FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ErrnoError("stat", path, errno);
  return static_cast<int64_t>(st.st_size);
}

namespace {
FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<int64_t>(st.st_size)};
}
}  // namespace

Result<FileIdentity> IdentifyPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ErrnoError("stat", path, errno);
  return IdentityOf(st);
}

Result<PathInfo> LookAtPath(const std::string& path) {
  struct stat st {};
  PathInfo info;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return info;
    return ErrnoError("lstat", path, errno);
  }
  if (S_ISLNK(st.st_mode)) {
    info.kind = PathInfo::Kind::kSymlink;
  } else if (S_ISDIR(st.st_mode)) {
    info.kind = PathInfo::Kind::kDirectory;
  } else if (S_ISREG(st.st_mode)) {
    info.kind = PathInfo::Kind::kRegular;
  } else if (S_ISSOCK(st.st_mode)) {
    info.kind = PathInfo::Kind::kSocket;
  } else {
    info.kind = PathInfo::Kind::kOther;
  }
  info.uid = static_cast<uint32_t>(st.st_uid);
  info.writableByOthers = (st.st_mode & S_IWOTH) != 0;
  return info;
}

Result<FileIdentity> AppendFile::Identify() const {
  struct stat st {};
  if (fd_ < 0) return Error("stat: file not open");
  if (::fstat(fd_, &st) != 0) return Error(fmt::format("stat: {}", std::strerror(errno)));
  return IdentityOf(st);
}

Result<SequentialFile> OpenSequential(const std::string& path, size_t bufferBytes) {
  SequentialFile f;
  f.stream = std::fopen(path.c_str(), "rb");
  if (f.stream == nullptr) return Error(fmt::format("{}: {}", path, std::strerror(errno)));
  (void)::posix_fadvise(::fileno(f.stream), 0, 0, POSIX_FADV_SEQUENTIAL);
  f.buffer = std::make_unique<char[]>(bufferBytes);
  if (std::setvbuf(f.stream, f.buffer.get(), _IOFBF, bufferBytes) != 0) f.buffer.reset();  // stdio's own then
  return f;
}

void CloseSequential(SequentialFile& f) {
  if (f.stream != nullptr) std::fclose(f.stream);
  f.stream = nullptr;
  f.buffer.reset();
}

// The stream functions of a mapped file (glibc's fopencookie). The stream's buffer is the mapping itself,
// so the C library's reads copy straight from the mapping into the reader's buffer and the read function
// has nothing to copy: it only tells how many bytes the buffer holds. (An unbuffered cookie stream would
// call it once per byte.) The stream reads forward only: it has no seek function, so seeking fails.
struct MappedStreamIo {
  static ssize_t Read(void* cookie, char* buf, size_t size) {
    auto* m = static_cast<FileMapping*>(cookie);
    const size_t n = std::min(size, m->size_ - m->pos_);
    const unsigned char* from = m->base_ + m->pos_;
    if (reinterpret_cast<const unsigned char*>(buf) != from) std::memcpy(buf, from, n);
    m->pos_ += n;
    return static_cast<ssize_t>(n);
  }
  static int Close(void*) { return 0; }
};

namespace {

// The guarded read running on this thread, if any: the mapping it reads, and what to do when a page of
// it faults: resume at a saved point, or put zeros where the file's bytes were.
struct MappedReadGuard {
  const unsigned char* base = nullptr;
  size_t size = 0;
  bool zeroFill = false;
  size_t pageSize = 0;
  volatile sig_atomic_t shrank = 0;
  sigjmp_buf resume;
};
thread_local MappedReadGuard* activeGuard = nullptr;
struct sigaction previousBusAction {};

void OnBusError(int sig, siginfo_t* info, void* context) {
  MappedReadGuard* g = activeGuard;
  const auto* at = static_cast<const unsigned char*>(info->si_addr);
  if (g != nullptr && at >= g->base && at < g->base + g->size) {
    if (!g->zeroFill) siglongjmp(g->resume, 1);
    // Anonymous zero pages from the faulting page to the end of the mapping take the place of the pages
    // the file lost; the faulting read runs again when the handler returns and reads zeros.
    const uintptr_t first = reinterpret_cast<uintptr_t>(at) & ~(uintptr_t{g->pageSize} - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(g->base) + g->size + g->pageSize - 1) & ~(g->pageSize - 1);
    if (::mmap(reinterpret_cast<void*>(first), end - first, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
               0) != MAP_FAILED) {
      g->shrank = 1;
      return;
    }
  }
  // Not a page of a guarded mapping: whatever would have happened without this handler happens now.
  if (previousBusAction.sa_flags & SA_SIGINFO) {
    if (previousBusAction.sa_sigaction != nullptr) {
      previousBusAction.sa_sigaction(sig, info, context);
      return;
    }
  } else if (previousBusAction.sa_handler != SIG_DFL && previousBusAction.sa_handler != SIG_IGN) {
    previousBusAction.sa_handler(sig);
    return;
  }
  ::signal(SIGBUS, SIG_DFL);
  ::raise(SIGBUS);  // delivered when the handler returns (a fault would also recur on the same access)
}

void InstallBusHandler() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction sa {};
    sa.sa_sigaction = &OnBusError;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    (void)::sigaction(SIGBUS, &sa, &previousBusAction);
  });
}

}  // namespace

struct MappedReadScope::State {
  MappedReadGuard guard;
  MappedReadGuard* outer = nullptr;
};

MappedReadScope::MappedReadScope(const FileMapping& mapping) : state_(std::make_unique<State>()) {
  InstallBusHandler();
  MappedReadGuard& g = state_->guard;
  g.base = mapping.base_;
  g.size = mapping.size_;
  g.zeroFill = true;
  g.pageSize = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  state_->outer = activeGuard;
  activeGuard = &g;
}

MappedReadScope::~MappedReadScope() { activeGuard = state_->outer; }

bool MappedReadScope::FileShrank() const { return state_->guard.shrank != 0; }

bool ReadMappedGuarded(const FileMapping& mapping, void (*read)(void*), void* arg) {
  InstallBusHandler();
  MappedReadGuard guard;
  guard.base = mapping.base_;
  guard.size = mapping.size_;
  MappedReadGuard* const outer = activeGuard;
  if (sigsetjmp(guard.resume, 1) != 0) {
    activeGuard = outer;
    return false;
  }
  activeGuard = &guard;
  read(arg);
  activeGuard = outer;
  return true;
}

FileMapping::~FileMapping() { ::munmap(const_cast<unsigned char*>(base_), size_); }

namespace {

// A stretch of a mapping whose pages are read once each.
struct PageTouch {
  const unsigned char* first = nullptr;
  size_t length = 0;
  size_t page = 0;
};

void TouchPages(void* arg) {
  const auto* t = static_cast<const PageTouch*>(arg);
  unsigned sum = 0;
  for (size_t at = 0; at < t->length; at += t->page) sum += *static_cast<const volatile unsigned char*>(t->first + at);
  asm volatile("" : : "r"(sum));
}

}  // namespace

void FileMapping::Prefault(size_t offset, size_t length) const {
  if (offset >= size_) return;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t first = offset & ~(page - 1);
  const size_t end = std::min(size_, offset + length);
  // Kernels before 5.14 refuse the request; the pages then come in one fault at a time, as without it.
  (void)::madvise(const_cast<unsigned char*>(base_) + first, end - first, MADV_POPULATE_READ);
  // Mapped in is not yet cheap to read everywhere: under a hypervisor that keeps page tables of its own
  // (shadow paging), the first read of each page traps to the hypervisor, which costs a reader going
  // through the file microseconds per page. One read per page here takes that cost too. A file that shrank
  // under the mapping ends the touching; the reader finds out for itself.
  PageTouch touch{base_ + first, end - first, page};
  (void)ReadMappedGuarded(*this, &TouchPages, &touch);
}

void FileMapping::Release(size_t offset, size_t length) const {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t first = (offset + page - 1) & ~(page - 1);
  const size_t end = std::min(size_, offset + length) & ~(page - 1);
  if (end > first) (void)::madvise(const_cast<unsigned char*>(base_) + first, end - first, MADV_DONTNEED);
}

struct MappingPager::Shared {
  const FileMapping& mapping;
  std::mutex m;
  std::condition_variable cv;
  size_t reader = 0;     // the reader's last reported position
  bool reported = true;  // a report not yet acted on (the first: map in the start of the file)
  bool stop = false;
  std::thread thread;

  explicit Shared(const FileMapping& mapping) : mapping(mapping) {}

  void Run() {
    size_t mapped = 0, released = 0;
    std::unique_lock<std::mutex> lk(m);
    for (;;) {
      cv.wait(lk, [this] { return stop || reported; });
      if (stop) return;
      reported = false;
      const size_t at = reader;
      lk.unlock();
      const size_t want = std::min(mapping.Size(), at + kAhead);
      for (; mapped < want; mapped += kStep) mapping.Prefault(mapped, kStep);
      const size_t keep = at > kBehind ? (at - kBehind) / kStep * kStep : 0;
      if (keep > released) {
        mapping.Release(released, keep - released);
        released = keep;
      }
      lk.lock();
    }
  }
};

MappingPager::MappingPager(const FileMapping& mapping) : shared_(std::make_unique<Shared>(mapping)) {
  nextReport_ = kStep;
  Shared* s = shared_.get();
  s->thread = std::thread([s] { s->Run(); });
}

MappingPager::~MappingPager() {
  {
    std::lock_guard<std::mutex> g(shared_->m);
    shared_->stop = true;
  }
  shared_->cv.notify_one();
  shared_->thread.join();
}

void MappingPager::report(size_t pos) {
  {
    std::lock_guard<std::mutex> g(shared_->m);
    shared_->reader = pos;
    shared_->reported = true;
  }
  shared_->cv.notify_one();
  nextReport_ = pos + kStep;
}

Result<MappedFile> OpenMapped(const std::string& path) {
  // Look before opening: opening a FIFO would take the place of the reader its writer waits for, and
  // closing it again would end the writer's stream. (Should the name change in between, the open does not
  // wait for a writer, and the descriptor is checked again.)
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0) return Error(fmt::format("{}: {}", path, std::strerror(errno)));
  if (!S_ISREG(named.st_mode)) return Error(fmt::format("{}: not a regular file", path));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error(fmt::format("{}: {}", path, std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Error(fmt::format("{}: {}", path, std::strerror(err)));
  }
  if (!S_ISREG(st.st_mode) || st.st_size <= 0) {
    ::close(fd);
    return Error(fmt::format("{}: {}", path, S_ISREG(st.st_mode) ? "empty file" : "not a regular file"));
  }
  const auto size = static_cast<size_t>(st.st_size);
  void* base = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  const int mapErr = errno;
  ::close(fd);  // the mapping keeps the file
  if (base == MAP_FAILED) return Error(fmt::format("{}: {}", path, std::strerror(mapErr)));
  // Read once from start to end: ahead of the reader, and nothing kept behind it.
  (void)::madvise(base, size, MADV_SEQUENTIAL);
  (void)::madvise(base, size, MADV_WILLNEED);
  MappedFile f;
  f.mapping.reset(new FileMapping(static_cast<const unsigned char*>(base), size));
  const cookie_io_functions_t io{&MappedStreamIo::Read, nullptr, nullptr, &MappedStreamIo::Close};
  f.stream = ::fopencookie(f.mapping.get(), "rb", io);
  if (f.stream == nullptr) return Error(fmt::format("{}: {}", path, std::strerror(errno)));
  // One task reads the stream at a time; without a lock, a read abandoned by ReadMappedGuarded leaves
  // none held (and each read is cheaper).
  (void)::__fsetlocking(f.stream, FSETLOCKING_BYCALLER);
  // The C library only reads its buffer of an input stream (and hands it to the read function, which
  // leaves it alone), so the read-only mapping serves as the buffer.
  if (std::setvbuf(f.stream, reinterpret_cast<char*>(const_cast<unsigned char*>(f.mapping->base_)), _IOFBF, size) !=
      0) {
    CloseMapped(f);
    return Error(fmt::format("{}: cannot use the mapping as the stream's buffer", path));
  }
  return f;
}

void CloseMapped(MappedFile& f) {
  if (f.stream != nullptr) std::fclose(f.stream);
  f.stream = nullptr;
  f.mapping.reset();
}

Error MakeDirs(const std::string& path) {
  std::string cur;
  for (size_t i = 0; i <= path.size(); i++) {
    if (i == path.size() || (path[i] == '/' && i > 0)) {
      cur = path.substr(0, i);
      if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return ErrnoError("mkdir", cur, errno);
    }
  }
  return {};
}

Result<std::string> MakeTempFile(const std::string& prefix) {
  const char* dir = ::getenv("TMPDIR");
  std::string path = fmt::format("{}/{}XXXXXX", dir != nullptr && *dir != '\0' ? dir : "/tmp", prefix);
  int fd = ::mkstemp(path.data());
  if (fd < 0) return ErrnoError("create temporary file", path, errno);
  ::close(fd);
  return path;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path, errno);
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return ErrnoError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<AppendFile> AppendFile::Open(const std::string& path, unsigned mode) {
  // Two attempts: a file removed between finding it there and opening it is created afresh.
  for (int attempt = 0;; attempt++) {
    // A new file is created by this call alone: nobody else's file, and no link, is ever taken for it.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return AppendFile(fd);
    if (errno != EEXIST) return ErrnoError("open", path, errno);
    // An existing one is opened without following a link (and without waiting on a FIFO), then judged by
    // what was opened, not by a second look at the name.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == ENOENT && attempt == 0) continue;
      if (err == ELOOP) return Error(fmt::format("open {}: refused: it is a symbolic link", path));
      // A FIFO without a reader (or a socket, or a device that is not there) at the name.
      if (err == ENXIO) return Error(fmt::format("open {}: refused: not a regular file", path));
      return ErrnoError("open", path, err);
    }
    struct stat st {};
    std::string refusal;
    if (::fstat(fd, &st) != 0) {
      refusal = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
      refusal = "refused: not a regular file";
    } else if (st.st_uid != ::geteuid()) {
      refusal = fmt::format("refused: owned by uid {}, not by this agent's user (uid {})", st.st_uid, ::geteuid());
    } else if ((st.st_mode & S_IWOTH) != 0) {
      refusal = "refused: writable by other users";
    }
    if (!refusal.empty()) {
      ::close(fd);
      return Error(fmt::format("open {}: {}", path, refusal));
    }
    // Writes block as for any regular file.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return AppendFile(fd);
  }
}

AppendFile& AppendFile::operator=(AppendFile&& o) noexcept {
  if (this != &o) {
    (void)Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Result<size_t> AppendFile::Write(std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(fmt::format("write: {}", std::strerror(errno)));
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

Error AppendFile::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return Error(fmt::format("close: {}", std::strerror(errno)));
  return {};
}

FdReader::~FdReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> FdReader::Read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return Error::Eof();
    if (errno == EINTR) continue;
    return Error(fmt::format("read: {}", std::strerror(errno)));
  }
}

void WriteStderr(std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace qm::platform
