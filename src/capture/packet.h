// One decoded TCP segment. Decoding copies nothing: the payload refers into the capture buffer until the
// packet is saved, so a packet that must outlive the capture callback is saved (or cloned) first.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "runtime/error.h"

namespace qm::capture {

// The capture header as the capture library delivers it.
struct CaptureHeader {
  int64_t sec = 0;
  int64_t usec = 0;
  uint32_t caplen = 0;
  uint32_t len = 0;
};

// Capture times are kept within what a 32-bit seconds field can say, signed or unsigned (1901-12-13 to
// 2106-02-07). A crafted file can carry any 64-bit time (a pcapng time stamp, or its interface's offset);
// in nanoseconds, and in the differences the decoders take between two times, this range stays far from
// overflowing.
inline constexpr int64_t kMinCaptureSec = INT32_MIN;
inline constexpr int64_t kMaxCaptureSec = UINT32_MAX;
// A capture header's time brought into that range, with microseconds in [0, 999999]: the microseconds'
// whole seconds are carried into the seconds with checked arithmetic, and a time outside the range becomes
// its nearer end (with 0 microseconds).
struct CaptureTime {
  int64_t sec = 0;
  int64_t usec = 0;
};
CaptureTime ClampCaptureTime(int64_t sec, int64_t usec);

// Link types we decode.
inline constexpr int kLinkNull = 0;
inline constexpr int kLinkEthernet = 1;
inline constexpr int kLinkLinuxSll = 113;
inline constexpr int kLinkLinuxSll2 = 276;

// TCP flag bits.
inline constexpr uint16_t kFlagFIN = 1 << 0;
inline constexpr uint16_t kFlagSYN = 1 << 1;
inline constexpr uint16_t kFlagRST = 1 << 2;
inline constexpr uint16_t kFlagPSH = 1 << 3;
inline constexpr uint16_t kFlagACK = 1 << 4;
inline constexpr uint16_t kFlagURG = 1 << 5;
inline constexpr uint16_t kFlagECE = 1 << 6;
inline constexpr uint16_t kFlagCWR = 1 << 7;
inline constexpr uint16_t kFlagNS = 1 << 8;

using Bytes = std::span<const uint8_t>;

struct TcpPacket {
  // Address word k holds bytes 4k..4k+3 in wire order, byte 4k+i in bits 8i..8i+7. IPv4 uses word 0 only.
  uint32_t DstAddr0 = 0, DstAddr1 = 0, DstAddr2 = 0, DstAddr3 = 0;
  uint32_t SrcAddr0 = 0, SrcAddr1 = 0, SrcAddr2 = 0, SrcAddr3 = 0;
  uint32_t AckSeq = 0;
  uint32_t Seq = 0;
  uint16_t Source = 0;
  uint16_t Dest = 0;
  uint16_t Flags = 0;
  bool IsRequest = false;  // set by the sniffer, never by decoding
  bool Saved = false;
  bool IsIPv4 = true;
  // Set by reassembly on the first bytes it hands over after a hole: how many bytes of this direction the
  // handler will never see just before this payload (lost to the capture, or not handed over). 0: the
  // payload follows on from the bytes handed over before it.
  uint32_t Skip = 0;
  int64_t TimestampSec = 0;
  int64_t TimestampUsec = 0;
  Bytes Payload;

  // Capture time as a duration since the Unix epoch (decoding keeps the fields within ClampCaptureTime's
  // range, where this cannot overflow).
  std::chrono::nanoseconds Timestamp() const {
    return std::chrono::seconds(TimestampSec) + std::chrono::microseconds(TimestampUsec);
  }
  bool Has(uint16_t flag) const { return (Flags & flag) != 0; }

  // Gives the packet its own copy of the payload; a saved packet is left alone.
  void Save();
  // Makes the given bytes the packet's own payload.
  void AdoptPayload(std::shared_ptr<const std::vector<uint8_t>> bytes) {
    storage_ = std::move(bytes);
    Payload = Bytes(storage_->data(), storage_->size());
    Saved = true;
  }
  // Releases the payload (the packet stays, empty).
  void DropPayload() {
    storage_.reset();
    Payload = {};
  }
  // A copy whose payload does not depend on the capture buffer (a saved source shares its storage).
  std::unique_ptr<TcpPacket> Clone() const;

  std::string GetSrc() const;
  std::string GetDst() const;

 private:
  std::shared_ptr<const std::vector<uint8_t>> storage_;
};

// Decodes one frame into out; false when the frame is rejected (out may then hold partial values).
bool NewPacketAllocless(const CaptureHeader& hdr, Bytes frame, int linkType, TcpPacket& out);
// Decodes into a new record; none when rejected.
std::unique_ptr<TcpPacket> NewPacket2(const CaptureHeader& hdr, Bytes frame, int linkType);

// The bytes before the first zero byte; the end-of-stream error when there is none.
Result<Bytes> GetCSlice(Bytes b);

// "a.b.c.d:port" or "[v6]:port" for an address in the packet's word layout.
std::string FormatEndpoint(bool ipv4, const uint32_t addr[4], uint16_t port);

}  // namespace qm::capture
