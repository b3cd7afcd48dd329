#include "capture/pcap.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <chrono>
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

}  // namespace

// One call into the library that reads packets, kept as plain data so that it can run as a C call under
// the guard of a mapped capture file.
struct Pcap::LibraryRead {
  enum class Kind { kLoop, kDispatch, kNext };
  Kind kind;
  pcap_t* handle;
  int count = 0;
  pcap_handler handler = nullptr;
  unsigned char* user = nullptr;
  pcap_pkthdr** header = nullptr;
  const unsigned char** bytes = nullptr;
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
    }
  }
};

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
  bpf_program prog{};
  if (pcap_compile(cptr_, &prog, expression.c_str(), 1, PCAP_NETMASK_UNKNOWN) == -1) return GetErr();
  int st = pcap_setfilter(cptr_, &prog);
  pcap_freecode(&prog);
  if (st == -1) return GetErr();
  Filters.push_back(expression);
  return {};
}

void Pcap::noteFrame() {
  // Only the capture task counts (others only read the count): a plain store, no locked read-modify-write.
  pktCnt_.store(pktCnt_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  if (datalinkType_ < 0) datalinkType_ = Datalink();
}

void Pcap::captureCallbackLoop(unsigned char* user, const pcap_pkthdr* h, const unsigned char* bytes) {
  auto* self = reinterpret_cast<Pcap*>(user);
  self->noteFrame();
  auto pkt = NewPacket2(Header(h), Bytes(bytes, h->caplen), self->datalinkType_);
  if (!pkt) return;
  try {
    if (self->ownedCallback_(std::move(pkt))) self->stopFromCallback();
  } catch (...) {
    self->pending_ = std::current_exception();
    pcap_breakloop(self->cptr_);
  }
}

void Pcap::captureCallbackLoopAllocless(unsigned char* user, const pcap_pkthdr* h, const unsigned char* bytes) {
  auto* self = reinterpret_cast<Pcap*>(user);
  self->noteFrame();
  if (!NewPacketAllocless(Header(h), Bytes(bytes, h->caplen), self->datalinkType_, self->Packet)) return;
  try {
    if (self->loopCallback_(self->Packet)) self->stopFromCallback();
  } catch (...) {
    self->pending_ = std::current_exception();
    pcap_breakloop(self->cptr_);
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
  pcap_breakloop(cptr_);
}

void Pcap::runLoop(int count, pcap_handler handler, const BatchDoneCallback& afterBatch) {
  callbackStopped_ = false;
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
  noteLoopEnd(st);
  if (st == PCAP_ERROR_BREAK && !callbackStopped_ && !pending_ && !Device.empty()) drainAfterStop(handler, afterBatch);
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
    if (cptr_) pcap_breakloop(cptr_);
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
    // Only once the library has closed the stream that read them.
    fileBuffer_.reset();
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
