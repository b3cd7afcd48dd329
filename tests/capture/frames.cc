/*
 * Builds frames byte by byte from a Segment: Datagram writes a TCP header and payload behind an
 * IPv4 or IPv6 header, and the link builders put their own header in front. Headers start as zeros
 * and checksums are never filled in, so a reader that verifies checksums would refuse these
 * packets. WritePcap stores finished frames in a capture file through libpcap.
 */
#include "capture/frames.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <stdexcept>

namespace qm::testing {

namespace {
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  Put16(b, at, uint16_t(v >> 16));
  Put16(b, at + 2, uint16_t(v));
}
std::vector<uint8_t> Prefix(size_t n, const std::vector<uint8_t>& rest) {
  std::vector<uint8_t> b(n, 0);
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}
}  // namespace

std::vector<uint8_t> Datagram(const Segment& s) {
  const size_t tcpLen = 20 + 4 * size_t(s.tcpOptionWords);
  std::vector<uint8_t> tcp(tcpLen, 0);
  Put16(tcp, 0, s.sport);
  Put16(tcp, 2, s.dport);
  Put32(tcp, 4, s.seq);
  Put32(tcp, 8, s.ack);
  // The high half holds the header length in 32-bit words and the low bit holds the ninth flag:
  // three option words give 32 bytes, so 0x80 without that flag.
  tcp[12] = uint8_t((tcpLen / 4) << 4 | ((s.flags >> 8) & 1));
  tcp[13] = uint8_t(s.flags);
  tcp.insert(tcp.end(), s.payload.begin(), s.payload.end());

  std::vector<uint8_t> ip;
  if (!s.ipv6) {
    const size_t ihl = 20 + 4 * size_t(s.ipOptionWords);
    ip.assign(ihl, 0);
    ip[0] = uint8_t(0x40 | (ihl / 4));
    Put16(ip, 2, uint16_t(ihl + tcp.size()));
    ip[8] = 64;
    ip[9] = 6;
    std::copy_n(s.src.begin(), 4, ip.begin() + 12);
    std::copy_n(s.dst.begin(), 4, ip.begin() + 16);
  } else {
    ip.assign(40, 0);
    ip[0] = 0x60;
    // Unlike the IPv4 total length, this length leaves out the IP header itself; ipOptionWords has
    // no effect on this branch.
    Put16(ip, 4, uint16_t(tcp.size()));
    ip[6] = 6;
    ip[7] = 64;
    std::copy(s.src.begin(), s.src.end(), ip.begin() + 8);
    std::copy(s.dst.begin(), s.dst.end(), ip.begin() + 24);
  }
  ip.insert(ip.end(), tcp.begin(), tcp.end());
  return ip;
}

std::vector<uint8_t> Ethernet(const std::vector<uint8_t>& datagram, uint16_t etherType) {
  std::vector<uint8_t> b = Prefix(14, datagram);
  Put16(b, 12, etherType);
  return b;
}

std::vector<uint8_t> Null(const std::vector<uint8_t>& datagram, uint32_t family) {
  std::vector<uint8_t> b = Prefix(4, datagram);
  for (int i = 0; i < 4; i++) b[i] = uint8_t(family >> (8 * i));  // host order: little-endian
  return b;
}

std::vector<uint8_t> Sll(const std::vector<uint8_t>& datagram, uint16_t protocol) {
  std::vector<uint8_t> b = Prefix(16, datagram);
  // The protocol sits in the last two bytes of this header, but in the first two of the Sll2 one.
  Put16(b, 14, protocol);
  return b;
}

std::vector<uint8_t> Sll2(const std::vector<uint8_t>& datagram, uint16_t protocol) {
  std::vector<uint8_t> b = Prefix(20, datagram);
  Put16(b, 0, protocol);
  return b;
}

std::vector<uint8_t> EthernetFrame(const Segment& s) { return Ethernet(Datagram(s), s.ipv6 ? 0x86DD : 0x0800); }

capture::CaptureHeader HeaderFor(const std::vector<uint8_t>& frame, int64_t sec, int64_t usec) {
  // Both lengths equal the frame size, which describes a complete capture; a test of truncation
  // lowers caplen afterwards.
  return capture::CaptureHeader{sec, usec, uint32_t(frame.size()), uint32_t(frame.size())};
}

void WritePcap(const std::string& path, int linkType, const std::vector<Frame>& frames) {
  // No device is opened: the handle just supplies the link type and snapshot length for the file
  // header.
  pcap_t* dead = pcap_open_dead(linkType, 262144);
  pcap_dumper_t* d = pcap_dump_open(dead, path.c_str());
  if (!d) throw std::runtime_error(pcap_geterr(dead));
  for (const Frame& f : frames) {
    pcap_pkthdr h{};
    h.ts.tv_sec = f.sec;
    h.ts.tv_usec = f.usec;
    h.caplen = h.len = uint32_t(f.bytes.size());
    // pcap_dump has the signature of a capture callback, so the dumper travels as its u_char* user
    // argument.
    pcap_dump(reinterpret_cast<u_char*>(d), &h, f.bytes.data());
  }
  pcap_dump_close(d);
  pcap_close(dead);
}

}  // namespace qm::testing
