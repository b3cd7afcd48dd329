// An owned handle on the capture library: open a live device step by step or a capture file, install a
// filter, run the capture loop (allocating or allocation-free) or poll for the next packet, stop a loop
// from another task, and read capture statistics. Every frame becomes a TcpPacket before anyone sees it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "capture/endpoint_filter.h"
#include "capture/packet.h"
#include "platform/files.h"
#include "runtime/error.h"

struct pcap;
struct pcap_pkthdr;
struct bpf_program;

namespace qm::capture {

struct Stat {
  uint32_t Captured = 0;   // frames delivered to this handle
  uint32_t Received = 0;   // library: packets received
  uint32_t Dropped = 0;    // library: dropped for lack of buffer space
  uint32_t IfDropped = 0;  // library: dropped by the interface or driver

  std::string String() const;
  // One JSON member (not a whole object): "stat":{...}
  std::string JsonString() const;
};

// Callbacks return true to stop the loop. The allocation-free callback's packet, and its payload, are
// valid only until it returns.
using PacketCallback = std::function<bool(TcpPacket&)>;
using OwnedPacketCallback = std::function<bool(std::unique_ptr<TcpPacket>)>;
// Called after each buffer of packets the library hands over (a block of a live capture, or the whole of
// a capture file), so that a consumer can pass on what the packets produced in one step.
using BatchDoneCallback = std::function<void()>;

// The error of a statistics or error-text request on a handle that is closed (or was never opened).
inline constexpr const char* kHandleClosed = "capture handle is closed";

// Default snapshot length for live capture. Loopback devices (MTU 65536) and segmentation offload hand the
// capture library frames larger than 65535 bytes; a frame cut short is never decoded, so a smaller
// snapshot length silently loses the segments of large results.
inline constexpr int32_t kDefaultSnaplen = 262144;

// Read timeout never below this for live capture.
inline constexpr int kMinSnifferTimeoutMs = 10;

// Longest a live loop stopped from outside goes on handing over what was captured before the stop.
inline constexpr std::chrono::milliseconds kStopDrainLimit{1500};

// How a capture file is read. Mapped: from a read-only mapping of the file; the records of a classic
// capture file are handed over where they lie in it (no copy, no system call per record), and the library
// copies those of other formats out of it. Stream: through a 1 MiB stream buffer (a system call per block,
// then a copy per record). Standard input, FIFOs and files that cannot be mapped are always read as a
// stream.
enum class FileAccess { kMapped, kStream };

class Pcap {
 public:
  ~Pcap();
  Pcap(const Pcap&) = delete;
  Pcap& operator=(const Pcap&) = delete;

  static Result<std::unique_ptr<Pcap>> Create(const std::string& device);
  static Result<std::unique_ptr<Pcap>> OpenOffline(const std::string& path, FileAccess access = FileAccess::kMapped);

  Error OpenFile();
  Error Open();  // one-call live open with Device, Snaplen, Promisc and Timeout
  Error SetSnaplen(int32_t len);
  Error SetPromisc(bool on);
  Error SetTimeout(int32_t ms);
  Error SetBufferSize(int32_t bytes);
  Error Activate();
  // Installs a filter expression; frames of a capture file read from its mapping are judged by it there.
  Error Setfilter(const std::string& expression);
  // Installs the filter's expression, and its shortcut for the frames of a mapped capture file that it can
  // judge; the expression judges the rest. Another filter installed later replaces both.
  Error Setfilter(const CaptureFilter& filter);

  void LoopWithCallback(int count, OwnedPacketCallback cb);
  void LoopWithCallbackAllocless(int count, PacketCallback cb, BatchDoneCallback afterBatch = nullptr);
  // The next packet and the library status: 1 a packet (an empty one when the frame did not decode:
  // status 0), 0 timeout, -1 error, -2 end of file.
  std::pair<TcpPacket, int32_t> NextEx2();
  // Asks a running loop to stop; returns at once. A live loop first hands over what the kernel captured
  // before the stop (for at most kStopDrainLimit); a loop over a file stops at once.
  void BreakLoop();
  void DelayBreakLoop(int seconds);
  Result<Stat> Getstats();
  int32_t Datalink();
  Error GetErr();
  void Close();
  // Frames the library delivered to this handle, decodable or not.
  uint32_t PacketCount() const { return pktCnt_.load(std::memory_order_relaxed); }
  // The open capture file is read from a mapping (false for a stream, a live device or a closed handle).
  bool FileMapped() const { return mapping_ != nullptr; }

  std::string FileName;
  std::string Device;
  int32_t Snaplen = 0;
  int32_t Promisc = 0;
  int32_t Timeout = 0;
  std::vector<std::string> Filters;
  TcpPacket Packet;  // reused by the allocation-free loop

 private:
  Pcap() = default;
  static void captureCallbackLoop(unsigned char* user, const struct pcap_pkthdr* h, const unsigned char* bytes);
  static void captureCallbackLoopAllocless(unsigned char* user, const struct pcap_pkthdr* h,
                                           const unsigned char* bytes);
  void noteFrame();
  // Logs why a capture loop ended, when it ended on an error.
  void noteLoopEnd(int status);
  void stopFromCallback();
  // Runs the capture loop; with afterBatch, one buffer of the library at a time with the callback between
  // buffers.
  void runLoop(int count, void (*handler)(unsigned char*, const struct pcap_pkthdr*, const unsigned char*),
               const BatchDoneCallback& afterBatch);
  void drainAfterStop(void (*handler)(unsigned char*, const struct pcap_pkthdr*, const unsigned char*),
                      const BatchDoneCallback& afterBatch);

  // One read call into the library; readPackets runs it, under the guard of the mapping when the capture
  // file is mapped. After the file shrank under its mapping, every read fails (PCAP_ERROR).
  struct LibraryRead;
  int readPackets(LibraryRead& r);

  // A failure raised by a callback cannot unwind through the capture library: it is kept, the loop is
  // broken, and the failure is raised again when the loop has returned.
  void rethrowPending();
  // Ends the running loop after the packet at hand (from a callback, on the capture task).
  void requestBreak();

  // A mapped capture file in the classic format is read record by record straight from the mapping: the
  // packets handed over point into it, so no byte of the file is copied. The library opened the file and
  // judged its header; a record that only it can judge (cut short, longer than the snapshot length, an
  // odd length) hands it the rest of the file from that record on, as do NextEx2's packet-at-a-time reads.
  struct DirectFile {
    bool on = false;
    bool swapped = false;  // written in the other byte order
    bool nanos = false;    // time stamps in nanoseconds
    uint32_t snapshot = 0;
    int linkType = -1;
    size_t pos = 0;         // the next record
    size_t prefaulted = 0;  // the file is mapped in up to here
  };
  static bool directReadable(const platform::FileMapping& m, int linkType, DirectFile& d);
  // The next record: 1 (the header and frame set), 0 at the end of the file, -1 for one the library must
  // judge.
  int nextDirectRecord(struct pcap_pkthdr& h, const unsigned char*& frame);
  // Hands records to the handler until the end of the file, count records (0: no limit), a stop or a
  // record for the library; returns 0, PCAP_ERROR_BREAK, PCAP_ERROR (the file shrank), or 1 (the library
  // goes on). Counts the records handed over in delivered.
  int loopDirect(int count, void (*handler)(unsigned char*, const struct pcap_pkthdr*, const unsigned char*),
                 int& delivered);
  // Gives the rest of the file to the library: its stream moves on to the first record not yet read.
  // Returns 0, or PCAP_ERROR when the file shrank.
  int leaveDirect();
  // The library's own loop, as pcap_loop or (with afterBatch) one buffer at a time.
  int libraryLoop(int count, void (*handler)(unsigned char*, const struct pcap_pkthdr*, const unsigned char*),
                  const BatchDoneCallback& afterBatch);

  DirectFile direct_;
  bool fileDirect_ = false;                     // opened for direct reading (fixed while the handle is open)
  std::atomic<bool> breakRequested_{false};     // BreakLoop on a directly read file
  std::shared_ptr<struct bpf_program> filter_;  // the installed filter, for directly read records
  EndpointFilter shortcut_;                     // decides what it can of filter_'s verdicts

  // A capture file is read in blocks of this size.
  static constexpr size_t kFileBufferBytes = 1 << 20;

  std::exception_ptr pending_;
  bool callbackStopped_ = false;  // the loop ended because a callback asked it to
  OwnedPacketCallback ownedCallback_;
  PacketCallback loopCallback_;
  int32_t datalinkType_ = -1;
  struct pcap* cptr_ = nullptr;
  FileAccess fileAccess_ = FileAccess::kMapped;
  std::unique_ptr<char[]> fileBuffer_;              // the buffer of a capture file's stream
  std::unique_ptr<platform::FileMapping> mapping_;  // the mapping a capture file is read from
  std::unique_ptr<platform::MappingPager> pager_;   // maps a large file in ahead of the direct reader
  bool fileShrank_ = false;                         // the mapped file was truncated while being read
  std::atomic<uint32_t> pktCnt_{0};
  std::mutex m_;
};

// The interface through which a sniffer reads packets.
class TcpPacketGenerator {
 public:
  virtual ~TcpPacketGenerator() = default;
  virtual void BreakLoop() = 0;
  virtual void Close() = 0;
  virtual int32_t Datalink() = 0;
  // The next decoded packet; the end-of-stream error when the source ends or fails.
  virtual Result<std::unique_ptr<TcpPacket>> GetPacket() = 0;
  virtual Result<Stat> GetStats() = 0;
  // Frames handed over so far, decodable or not (what a capture file has statistics of).
  virtual uint32_t PacketCount() const { return 0; }
  virtual void LoopWithCallback(int count, OwnedPacketCallback cb) = 0;
  virtual void LoopWithCallbackAllocless(int count, PacketCallback cb, BatchDoneCallback afterBatch = nullptr) = 0;
  virtual Error Setfilter(const std::string& expression) = 0;
  virtual Error Setfilter(const CaptureFilter& filter) { return Setfilter(filter.text); }
};

class LibpcapTcpPacketGenerator : public TcpPacketGenerator {
 public:
  explicit LibpcapTcpPacketGenerator(std::shared_ptr<Pcap> p) : pcap_(std::move(p)) {}
  void BreakLoop() override { pcap_->BreakLoop(); }
  void Close() override { pcap_->Close(); }
  int32_t Datalink() override { return pcap_->Datalink(); }
  Result<std::unique_ptr<TcpPacket>> GetPacket() override;
  Result<Stat> GetStats() override { return pcap_->Getstats(); }
  uint32_t PacketCount() const override { return pcap_->PacketCount(); }
  void LoopWithCallback(int count, OwnedPacketCallback cb) override { pcap_->LoopWithCallback(count, std::move(cb)); }
  void LoopWithCallbackAllocless(int count, PacketCallback cb, BatchDoneCallback afterBatch = nullptr) override {
    pcap_->LoopWithCallbackAllocless(count, std::move(cb), std::move(afterBatch));
  }
  Error Setfilter(const std::string& expression) override { return pcap_->Setfilter(expression); }
  Error Setfilter(const CaptureFilter& filter) override { return pcap_->Setfilter(filter); }
  Pcap& Handle() { return *pcap_; }

 private:
  std::shared_ptr<Pcap> pcap_;
};

// Opens a live device for a sniffer: create, buffer size, snapshot length, (promiscuous mode), timeout,
// activate. Each failing step is logged as a warning and closes the handle.
Result<std::unique_ptr<Pcap>> customPcapOpenLive(const std::string& device, int32_t bufferSize, int32_t snaplen,
                                                 bool promisc, int32_t timeoutMs);

}  // namespace qm::capture
