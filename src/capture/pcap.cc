#include "capture/pcap.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "log/log.h"
#include "platform/devices.h"
#include "platform/files.h"

namespace qm::capture {

namespace {

Error StatusError(int status) { return Error(fmt::format("{}(errnum={})", "", status)); }

CaptureHeader Header(const pcap_pkthdr* h) {
  return CaptureHeader{static_cast<int64_t>(h->ts.tv_sec), static_cast<int64_t>(h->ts.tv_usec), h->caplen, h->len};
}

constexpr size_t kFileHeaderBytes = 24;
constexpr size_t kRecordHeaderBytes = 16;
// The largest frame any link type read directly can have; a longer record is left to the library.
constexpr uint32_t kMaxDirectFrame = 262144;
// A directly read file is mapped in ahead of the reader by this much at a time.
constexpr size_t kPrefaultBytes = size_t{4} << 20;
// Files of at least this size read directly get a pager (platform::MappingPager).
constexpr size_t kPagerFromBytes = size_t{16} << 20;

}  // namespace

// One call into the library that reads packets, kept as plain data so that it can run as a C call under
// the guard of a mapped capture file.
struct Pcap::LibraryRead {
  enum class Kind { kLoop, kDispatch, kNext, kSkip };
  Kind kind;
  pcap_t* handle;
  int count = 0;
  pcap_handler handler = nullptr;
  unsigned char* user = nullptr;
  pcap_pkthdr** header = nullptr;
  const unsigned char** bytes = nullptr;
  size_t skip = 0;  // kSkip: bytes of the file's stream to pass over
  int result = 0;

  static void Run(void* arg) {
    auto* r = static_cast<LibraryRead*>(arg);
    switch (r->kind) {
      case Kind::kLoop:
        r->result = pcap_loop(r->handle, r->count, r->handler, r->user);
        break;
      case Kind::kDispatch:
        r->result = pcap_dispatch(r->handle, r->count, r->handler, r->user);
        break;
      case Kind::kNext:
        r->result = pcap_next_ex(r->handle, r->header, r->bytes);
        break;
      case Kind::kSkip: {
        std::FILE* f = pcap_file(r->handle);
        char buf[1 << 16];
        r->result = 0;
        while (r->skip > 0) {
          const size_t n = std::fread(buf, 1, std::min(r->skip, sizeof buf), f);
          if (n == 0) {
            r->result = PCAP_ERROR;
            break;
          }
          r->skip -= n;
        }
        break;
      }
    }
  }
};

// Whether a mapped capture file can be read directly: the classic format, version 2.4, in either byte
// order, with micro- or nanosecond time stamps, of a link type whose frames the library hands over as
// they are in the file (it rewrites some pseudo-headers of other types).
bool Pcap::directReadable(const platform::FileMapping& m, int linkType, DirectFile& d) {
  if (m.Size() < kFileHeaderBytes) return false;
  uint32_t magic;
  uint16_t version[2];
  std::memcpy(&magic, m.Data(), 4);
  std::memcpy(version, m.Data() + 4, 4);
  switch (magic) {
    case 0xa1b2c3d4:
      break;
    case 0xa1b23c4d:
      d.nanos = true;
      break;
    case 0xd4c3b2a1:
      d.swapped = true;
      break;
    case 0x4d3cb2a1:
      d.swapped = d.nanos = true;
      break;
    default:
      return false;
  }
  if (d.swapped) {
    version[0] = __builtin_bswap16(version[0]);
    version[1] = __builtin_bswap16(version[1]);
  }
  if (version[0] != 2 || version[1] != 4) return false;
  switch (linkType) {
    case DLT_NULL:
    case DLT_EN10MB:
    case DLT_RAW:
    case DLT_LOOP:
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2:
      break;
    default:
      return false;
  }
  d.linkType = linkType;
  d.pos = kFileHeaderBytes;
  d.prefaulted = 0;
  return true;
}

int Pcap::readPackets(LibraryRead& r) {
  if (fileShrank_) return PCAP_ERROR;
  if (!mapping_) {
    LibraryRead::Run(&r);
    return r.result;
  }
  // A capture file truncated by another program while it is read would otherwise end the process at the
  // first page past its new end.
  if (platform::ReadMappedGuarded(*mapping_, &LibraryRead::Run, &r)) return r.result;
  fileShrank_ = true;
  return PCAP_ERROR;
}

std::string Stat::String() const {
  return fmt::format("Captured: {}\nReceived: {}\nDropped: {}\nIfDropped: {}", Captured, Received, Dropped, IfDropped);
}

std::string Stat::JsonString() const {
  return fmt::format(R"("stat":{{"captured":{},"received":{},"dropped":{},"ifDropped":{}}})", Captured, Received,
                     Dropped, IfDropped);
}

Pcap::~Pcap() { Close(); }

Result<std::unique_ptr<Pcap>> Pcap::Create(const std::string& device) {
  std::unique_ptr<Pcap> p(new Pcap());
  p->Device = platform::CanonicDevice(device);
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  p->cptr_ = pcap_create(p->Device.c_str(), errbuf);
  if (!p->cptr_) return Error(errbuf);
  return p;
}

Result<std::unique_ptr<Pcap>> Pcap::OpenOffline(const std::string& path, FileAccess access) {
  std::unique_ptr<Pcap> p(new Pcap());
  p->FileName = path;
  p->fileAccess_ = access;
  if (Error err = p->OpenFile()) return err;
  return p;
}

Error Pcap::OpenFile() {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* h = nullptr;
  if (FileName == "-") {
    h = pcap_open_offline(FileName.c_str(), errbuf);  // standard input
    if (!h) return Error(errbuf);
  } else {
    if (fileAccess_ == FileAccess::kMapped) {
      // A file that cannot be mapped (a FIFO, an empty file) is read as a stream below, which also gives
      // the errors of files that cannot be read at all.
      if (auto m = platform::OpenMapped(FileName); m.Ok()) {
        h = pcap_fopen_offline(m->stream, errbuf);
        if (!h) {
          platform::CloseMapped(*m);
          return Error(errbuf);
        }
        mapping_ = std::move(m->mapping);
      }
    }
    if (!h) {
      // Read in large blocks: with the stream's default buffer the system calls of reading cost more than
      // decoding what they read.
      auto f = platform::OpenSequential(FileName, kFileBufferBytes);
      if (!f.Ok()) return f.Err();
      h = pcap_fopen_offline(f->stream, errbuf);
      if (!h) {
        platform::CloseSequential(*f);
        return Error(errbuf);
      }
      fileBuffer_ = std::move(f->buffer);
    }
  }
  cptr_ = h;
  Snaplen = pcap_snapshot(h);
  if (mapping_) {
    std::lock_guard<std::mutex> g(m_);
    fileDirect_ = direct_.on = directReadable(*mapping_, pcap_datalink(h), direct_);
    direct_.snapshot = static_cast<uint32_t>(std::max(Snaplen, 0));
  }
  return {};
}

Error Pcap::Open() {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* h = pcap_open_live(Device.c_str(), Snaplen, Promisc, Timeout, errbuf);
  if (!h) return Error(errbuf);
  cptr_ = h;
  return {};
}

Error Pcap::SetSnaplen(int32_t len) {
  if (int st = pcap_set_snaplen(cptr_, len); st != 0) return StatusError(st);
  Snaplen = len;
  return {};
}

Error Pcap::SetPromisc(bool on) {
  if (int st = pcap_set_promisc(cptr_, on ? 1 : 0); st != 0) return StatusError(st);
  Promisc = on ? 1 : 0;
  return {};
}

Error Pcap::SetTimeout(int32_t ms) {
  if (int st = pcap_set_timeout(cptr_, ms); st != 0) return StatusError(st);
  Timeout = ms;
  return {};
}

Error Pcap::SetBufferSize(int32_t bytes) {
  if (bytes < 0) return Error("negative buffer size");
  if (int st = pcap_set_buffer_size(cptr_, bytes); st < 0) return StatusError(st);
  return {};
}

Error Pcap::Activate() {
  if (int st = pcap_activate(cptr_); st != 0) return StatusError(st);
  return {};
}

Error Pcap::Setfilter(const std::string& expression) {
  std::shared_ptr<bpf_program> prog(new bpf_program{}, [](bpf_program* p) {
    pcap_freecode(p);
    delete p;
  });
  if (pcap_compile(cptr_, prog.get(), expression.c_str(), 1, PCAP_NETMASK_UNKNOWN) == -1) return GetErr();
  if (pcap_setfilter(cptr_, prog.get()) == -1) return GetErr();
  filter_ = std::move(prog);  // directly read records are filtered here, the library's own in the library
  shortcut_ = EndpointFilter();
  Filters.push_back(expression);
  return {};
}

Error Pcap::Setfilter(const CaptureFilter& filter) {
  if (Error err = Setfilter(filter.text)) return err;
  shortcut_ = filter.shortcut;
  return {};
}

void Pcap::noteFrame() {
  // Only the capture task counts (others only read the count): a plain store, no locked read-modify-write.
  pktCnt_.store(pktCnt_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (datalinkType_ < 0) datalinkType_ = Datalink();
}

void Pcap::captureCallbackLoop(unsigned char* user, const pcap_pkthdr* h, const unsigned char* bytes) {
  auto* self = reinterpret_cast<Pcap*>(user);
  if (self->fileDirect_ && !self->direct_.on && self->breakRequested_.exchange(false)) {
    pcap_breakloop(self->cptr_);  // a stop asked while the library reads the rest of a direct file
    return;
  }
  self->noteFrame();
  auto pkt = NewPacket2(Header(h), Bytes(bytes, h->caplen), self->datalinkType_);
  if (!pkt) return;
  try {
    if (self->ownedCallback_(std::move(pkt))) self->stopFromCallback();
  } catch (...) {
    self->pending_ = std::current_exception();
    self->requestBreak();
  }
}

void Pcap::captureCallbackLoopAllocless(unsigned char* user, const pcap_pkthdr* h, const unsigned char* bytes) {
  auto* self = reinterpret_cast<Pcap*>(user);
  if (self->fileDirect_ && !self->direct_.on && self->breakRequested_.exchange(false)) {
    pcap_breakloop(self->cptr_);  // a stop asked while the library reads the rest of a direct file
    return;
  }
  self->noteFrame();
  if (!NewPacketAllocless(Header(h), Bytes(bytes, h->caplen), self->datalinkType_, self->Packet)) return;
  try {
    if (self->loopCallback_(self->Packet)) self->stopFromCallback();
  } catch (...) {
    self->pending_ = std::current_exception();
    self->requestBreak();
  }
}

void Pcap::LoopWithCallback(int count, OwnedPacketCallback cb) {
  ownedCallback_ = std::move(cb);
  runLoop(count, &Pcap::captureCallbackLoop, nullptr);
  rethrowPending();
}

void Pcap::noteLoopEnd(int status) {
  // A loop that ends on an error (the device went away or down, a truncated file) ends the agent's capture;
  // the library's reason is the only record of why.
  if (status == PCAP_ERROR) {
    log::Warnf("capture on {} ended: {}", Device.empty() ? FileName : Device,
               fileShrank_ ? "the file shrank while it was read" : pcap_geterr(cptr_));
  }
}

void Pcap::rethrowPending() {
  if (!pending_) return;
  std::exception_ptr e = std::move(pending_);
  pending_ = nullptr;
  std::rethrow_exception(e);
}

void Pcap::LoopWithCallbackAllocless(int count, PacketCallback cb, BatchDoneCallback afterBatch) {
  loopCallback_ = std::move(cb);
  runLoop(count, &Pcap::captureCallbackLoopAllocless, afterBatch);
  rethrowPending();
}

void Pcap::stopFromCallback() {
  callbackStopped_ = true;
  requestBreak();
}

void Pcap::requestBreak() {
  if (direct_.on) {
    breakRequested_.store(true, std::memory_order_relaxed);
  } else {
    pcap_breakloop(cptr_);
  }
}

int Pcap::nextDirectRecord(pcap_pkthdr& h, const unsigned char*& frame) {
  const size_t size = mapping_->Size();
  const size_t pos = direct_.pos;
  if (pos == size) return 0;
  if (size - pos < kRecordHeaderBytes) return -1;
  uint32_t f[4];  // seconds, micro- or nanoseconds, captured length, length on the wire
  std::memcpy(f, mapping_->Data() + pos, sizeof f);
  if (direct_.swapped) {
    for (uint32_t& v : f) v = __builtin_bswap32(v);
  }
  const uint32_t caplen = f[2];
  if (caplen > direct_.snapshot || caplen > kMaxDirectFrame || caplen > f[3] ||
      caplen > size - pos - kRecordHeaderBytes)
    return -1;
  // As the library gives them: signed seconds, and microseconds.
  h.ts.tv_sec = static_cast<int32_t>(f[0]);
  h.ts.tv_usec = direct_.nanos ? static_cast<suseconds_t>(f[1] / 1000) : static_cast<int32_t>(f[1]);
  h.caplen = caplen;
  h.len = f[3];
  frame = mapping_->Data() + pos + kRecordHeaderBytes;
  direct_.pos = pos + kRecordHeaderBytes + caplen;
  return 1;
}

int Pcap::loopDirect(int count, pcap_handler handler, int& delivered) {
  // The handler reads the frame in the mapping: should another program truncate the file meanwhile, the
  // lost pages read as zeros, and the loop ends after that record.
  platform::MappedReadScope scope(*mapping_);
  if (!pager_ && mapping_->Size() - direct_.pos >= kPagerFromBytes) {
    // A large file's pages are mapped in (and out again) beside this thread; without a thread for that,
    // this one maps them in itself.
    try {
      pager_ = std::make_unique<platform::MappingPager>(*mapping_);
    } catch (const std::system_error& e) {
      log::Debug("capture file pages mapped in by the reader:", e.what());
    }
  }
  auto* user = reinterpret_cast<unsigned char*>(this);
  pcap_pkthdr h{};
  const unsigned char* frame = nullptr;
  for (;;) {
    if (breakRequested_.load(std::memory_order_relaxed)) {
      breakRequested_.store(false, std::memory_order_relaxed);
      return PCAP_ERROR_BREAK;
    }
    if (pager_) {
      pager_->Reached(direct_.pos);
    } else if (direct_.pos + kPrefaultBytes / 2 > direct_.prefaulted) {
      mapping_->Prefault(direct_.prefaulted, kPrefaultBytes);
      direct_.prefaulted += kPrefaultBytes;
    }
    const int st = nextDirectRecord(h, frame);
    if (scope.FileShrank()) break;
    if (st <= 0) return st < 0 ? 1 : 0;
    if (filter_) {
      // The shortcut's verdict where it has one, the compiled program's otherwise.
      const FrameVerdict v = shortcut_.Judge(direct_.linkType, h.caplen, frame);
      if (v == FrameVerdict::kNoMatch ||
          (v == FrameVerdict::kUnknown && pcap_offline_filter(filter_.get(), &h, frame) == 0)) {
        if (scope.FileShrank()) break;
        continue;
      }
    }
    // The decoders walk a frame's messages from header to header, each found from the one before, so
    // each cache miss would stall them in turn: the whole frame is asked for at once, ahead of them.
    for (uint32_t off = 0; off < h.caplen; off += 64) __builtin_prefetch(frame + off);
    handler(user, &h, frame);
    delivered++;
    if (scope.FileShrank()) break;
    if (count > 0 && delivered >= count) return 0;
  }
  fileShrank_ = true;
  return PCAP_ERROR;
}

int Pcap::leaveDirect() {
  direct_.on = false;
  LibraryRead r{LibraryRead::Kind::kSkip, cptr_};
  r.skip = direct_.pos - kFileHeaderBytes;
  return readPackets(r) == 0 ? 0 : PCAP_ERROR;
}

void Pcap::runLoop(int count, pcap_handler handler, const BatchDoneCallback& afterBatch) {
  callbackStopped_ = false;
  int st = 0;
  if (direct_.on) {
    int delivered = 0;
    st = loopDirect(count, handler, delivered);
    if (st == 1) {  // (with count records delivered, loopDirect has returned 0)
      st = leaveDirect();
      if (st == 0) {
        st = libraryLoop(count > 0 ? count - delivered : count, handler, afterBatch);
      } else if (afterBatch && !pending_) {
        afterBatch();
      }
    } else if (afterBatch && !pending_) {
      afterBatch();
    }
  } else {
    st = libraryLoop(count, handler, afterBatch);
  }
  noteLoopEnd(st);
  if (st == PCAP_ERROR_BREAK && !callbackStopped_ && !pending_ && !Device.empty()) drainAfterStop(handler, afterBatch);
}

int Pcap::libraryLoop(int count, pcap_handler handler, const BatchDoneCallback& afterBatch) {
  int st = 0;
  if (!afterBatch) {
    LibraryRead r{LibraryRead::Kind::kLoop, cptr_, count, handler, reinterpret_cast<unsigned char*>(this)};
    st = readPackets(r);
  } else {
    // pcap_loop's own loop, one buffer at a time, with the batch callback between buffers. A live capture
    // goes on through read timeouts (0 packets); a capture file ends when nothing is left.
    const bool offline = pcap_file(cptr_) != nullptr;
    int done = 0;
    for (;;) {
      LibraryRead r{LibraryRead::Kind::kDispatch, cptr_, count > 0 ? count - done : -1, handler,
                    reinterpret_cast<unsigned char*>(this)};
      const int n = readPackets(r);
      if (n > 0) done += n;
      if (!pending_) afterBatch();
      st = n < 0 ? n : 0;
      if (n < 0 || pending_ || (n == 0 && offline) || (count > 0 && done >= count)) break;
    }
  }
  return st;
}

// A stop asked from outside (an interrupt, a changed device) ends the capture at the moment it was asked
// for: what the kernel already holds for this handle is still handed over, so a reader that had fallen
// behind the traffic loses none of it. Bounded in time, since traffic may go on arriving.
void Pcap::drainAfterStop(pcap_handler handler, const BatchDoneCallback& afterBatch) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  if (pcap_setnonblock(cptr_, 1, errbuf) != 0) return;
  const auto deadline = std::chrono::steady_clock::now() + kStopDrainLimit;
  // The kernel hands a partly filled block over only once the read timeout has passed: two empty reads one
  // timeout apart mean that nothing is left.
  int emptyReads = 0;
  while (emptyReads < 2 && std::chrono::steady_clock::now() < deadline) {
    const int n = pcap_dispatch(cptr_, -1, handler, reinterpret_cast<unsigned char*>(this));
    if (afterBatch && !pending_) afterBatch();
    if (pending_ || callbackStopped_ || n == PCAP_ERROR) break;
    if (n == 0) {
      ++emptyReads;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::max(Timeout, kMinSnifferTimeoutMs) + 5));
    } else if (n > 0) {
      emptyReads = 0;
    }
    // PCAP_ERROR_BREAK: the stop was asked again (it is repeated until the shutdown starts); keep draining.
  }
  (void)pcap_setnonblock(cptr_, 0, errbuf);
}

std::pair<TcpPacket, int32_t> Pcap::NextEx2() {
  // The packet handed back outlives the call, so it cannot point into the mapping: the library reads on.
  if (direct_.on && leaveDirect() != 0) return {TcpPacket{}, PCAP_ERROR};
  pcap_pkthdr* h = nullptr;
  const unsigned char* bytes = nullptr;
  LibraryRead r{LibraryRead::Kind::kNext, cptr_};
  r.header = &h;
  r.bytes = &bytes;
  const int st = readPackets(r);
  if (st != 1) return {TcpPacket{}, st};
  noteFrame();
  TcpPacket pkt;
  if (!NewPacketAllocless(Header(h), Bytes(bytes, h->caplen), datalinkType_, pkt)) return {TcpPacket{}, 0};
  return {pkt, 1};
}

void Pcap::BreakLoop() {
  {
    // The library's break request only sets a flag (and wakes a blocked read), so it is safe to issue
    // from any task; holding the lock keeps it from racing with Close.
    std::lock_guard<std::mutex> g(m_);
    if (fileDirect_) {
      // Seen by the direct loop, or by the handler while the library reads the rest of the file (a flag
      // of the library's own would outlive a direct loop that ended on it).
      breakRequested_.store(true, std::memory_order_relaxed);
    } else if (cptr_) {
      pcap_breakloop(cptr_);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Pcap::DelayBreakLoop(int seconds) {
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  BreakLoop();
}

Result<Stat> Pcap::Getstats() {
  // Statistics are read from other tasks while the capture task may close the handle: the lock keeps the
  // library handle alive for the call, and a closed handle answers with an error.
  std::lock_guard<std::mutex> g(m_);
  if (!cptr_) return Error(kHandleClosed);
  pcap_stat ps{};
  if (pcap_stats(cptr_, &ps) == -1) return Error(pcap_geterr(cptr_));
  return Stat{pktCnt_.load(std::memory_order_relaxed), ps.ps_recv, ps.ps_drop, ps.ps_ifdrop};
}

int32_t Pcap::Datalink() {
  std::lock_guard<std::mutex> g(m_);
  return cptr_ ? pcap_datalink(cptr_) : -1;
}

Error Pcap::GetErr() {
  std::lock_guard<std::mutex> g(m_);
  if (!cptr_) return Error(kHandleClosed);
  return Error(pcap_geterr(cptr_));
}

void Pcap::Close() {
  std::lock_guard<std::mutex> g(m_);
  if (cptr_) {
    pcap_close(cptr_);
    cptr_ = nullptr;
    direct_.on = fileDirect_ = false;
    // Only once the library has closed the stream that read them.
    fileBuffer_.reset();
    pager_.reset();
    mapping_.reset();
  }
}

Result<std::unique_ptr<TcpPacket>> LibpcapTcpPacketGenerator::GetPacket() {
  for (;;) {
    auto [pkt, st] = pcap_->NextEx2();
    if (st == 0) continue;
    if (st == 1) return std::make_unique<TcpPacket>(pkt);
    return Error::Eof();
  }
}

Result<std::unique_ptr<Pcap>> customPcapOpenLive(const std::string& device, int32_t bufferSize, int32_t snaplen,
                                                 bool promisc, int32_t timeoutMs) {
  if (timeoutMs < kMinSnifferTimeoutMs) timeoutMs = kMinSnifferTimeoutMs;
  Result<std::unique_ptr<Pcap>> created = Pcap::Create(device);
  if (!created.Ok()) {
    log::Warn("Create failed:", created.Err());
    return created.Err();
  }
  std::unique_ptr<Pcap> p = std::move(created).Value();
  auto step = [&](const char* what, Error err) -> bool {
    if (!err) return true;
    log::Warn(what, err);
    p->Close();
    return false;
  };
  if (Error err = p->SetBufferSize(bufferSize); !step("SetBufferSize failed:", err)) return err;
  if (Error err = p->SetSnaplen(snaplen); !step("SetSnaplen failed:", err)) return err;
  if (promisc) {
    if (Error err = p->SetPromisc(true)) log::Print("Cannot set promiscuous mode");
  }
  if (Error err = p->SetTimeout(timeoutMs); !step("SetTimeout failed:", err)) return err;
  if (Error err = p->Activate(); !step("Activate failed:", err)) return err;
  return p;
}

}  // namespace qm::capture
