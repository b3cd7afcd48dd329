// The native shortcut of a sniffer's capture filter must never disagree with the compiled expression: each
// verdict it gives is checked against the capture library's own interpreter running the same text.
#include "capture/endpoint_filter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "capture/frames.h"
#include "capture/packet.h"

namespace qm::capture {
namespace {

using qm::testing::Segment;

// The parse result is dereferenced unchecked, so ip must be a valid address literal.
TcpEndpoint Ep(const char* ip, uint16_t port) { return TcpEndpoint{*platform::ParseIP(ip), port}; }

std::array<uint8_t, 16> Addr(const TcpEndpoint& e) { return e.ip.b; }

// The expression compiled as a capture file's handle compiles it.
class Compiled {
 public:
  // The handle has no file or device behind it; it only gives the compiler a link type and a
  // snapshot length. The netmask may stay unknown because it matters only to IPv4 broadcast tests,
  // which these expressions do not contain.
  explicit Compiled(const std::string& text) : dead_(pcap_open_dead(DLT_EN10MB, 262144), &pcap_close) {
    if (pcap_compile(dead_.get(), &prog_, text.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
      ADD_FAILURE() << text << ": " << pcap_geterr(dead_.get());
    } else {
      ok_ = true;
    }
  }
  ~Compiled() {
    // Only a program that compiled may be freed, hence the flag.
    if (ok_) pcap_freecode(&prog_);
  }
  bool Passes(const std::vector<uint8_t>& frame, uint32_t caplen) const {
    pcap_pkthdr h{};
    // The interpreter may read only caplen bytes, and a load beyond them rejects the frame. len
    // keeps the full size, as for a frame cut short by the capture.
    h.caplen = caplen;
    h.len = static_cast<uint32_t>(frame.size());
    return pcap_offline_filter(&prog_, &h, frame.data()) != 0;
  }

 private:
  std::unique_ptr<pcap_t, void (*)(pcap_t*)> dead_;
  bpf_program prog_{};
  bool ok_ = false;
};

// Judges a frame both ways; a verdict of the shortcut must be the interpreter's.
struct Checker {
  // Both are references and must outlive the checker. compiled has to be built from the text of
  // this same filter, or the comparison means nothing.
  const CaptureFilter& filter;
  const Compiled& compiled;
  int decided = 0;
  int matched = 0;
  FrameVerdict Check(const std::vector<uint8_t>& frame, uint32_t caplen, const std::string& what) {
    const FrameVerdict v = filter.shortcut.Judge(kLinkEthernet, caplen, frame.data());
    // An undecided frame is neither compared nor counted, so decided tells how many frames the
    // shortcut settled itself.
    if (v == FrameVerdict::kUnknown) return v;
    decided++;
    if (v == FrameVerdict::kMatch) matched++;
    EXPECT_EQ(v == FrameVerdict::kMatch, compiled.Passes(frame, caplen))
        << what << " caplen " << caplen << " of " << frame.size() << " in [" << filter.text << "]";
    return v;
  }
};

// The ports come as arguments because the peers carry port 0. The IP version is taken from the
// sender alone, so both endpoints must be of the same family.
Segment Between(const TcpEndpoint& from, uint16_t fromPort, const TcpEndpoint& to, uint16_t toPort) {
  Segment s;
  s.ipv6 = !from.ip.IsV4();
  s.src = Addr(from);
  s.dst = Addr(to);
  s.sport = fromPort;
  s.dport = toPort;
  s.payload = "select 1";
  return s;
}

std::vector<uint8_t> Frame(const Segment& s) { return qm::testing::EthernetFrame(s); }

// Hand-made frames around one server, 10.0.0.5:3306, subsampled with mask 7: each with the verdict the
// shortcut must give (kUnknown: left to the interpreter).
TEST(EndpointFilterTest, PlainFramesAreDecidedAndTheRestLeftToTheLibrary) {
  const TcpEndpoint server = Ep("10.0.0.5", 3306);
  const TcpEndpoint client = Ep("10.0.0.9", 0);
  const CaptureFilter filter = CaptureFilter::For({server}, 7);
  // The mask is applied to the low byte of the client's port: tcp[1] when the client sends, tcp[3]
  // when it receives. Port 40000 ends in 0x40, and 0x40 & 7 is 0, so it passes; 40001 leaves 1 and
  // 40004 leaves 4, so both are cut.
  ASSERT_EQ(filter.text,
            "ip and tcp and ((dst host 10.0.0.5 and dst port 3306 and tcp[1]&7=0) or (src host 10.0.0.5 and src port "
            "3306 and tcp[3]&7=0))");
  const Compiled compiled(filter.text);
  Checker checker{filter, compiled};

  const Segment up = Between(client, 40000, server, 3306);  // 40000 = 0x9c40: kept by the mask
  const Segment down = Between(server, 3306, client, 40000);
  // Takes the segment by value, so each case changes its own copy and up and down stay as they
  // are.
  auto with = [](Segment s, auto change) {
    change(s);
    return s;
  };
  // Edits the finished frame instead of the segment. The IP header starts at byte 14, so byte 14
  // holds version and header length, bytes 20 and 21 the fragment flags and offset, and byte 23
  // the protocol.
  auto bytes = [](std::vector<uint8_t> f, auto change) {
    change(f);
    return f;
  };
  const std::vector<uint8_t> upFrame = Frame(up);
  std::vector<uint8_t> vlan = upFrame;
  // The four tag bytes go in after the two MAC addresses, which moves the original type and
  // everything behind it by four.
  vlan.insert(vlan.begin() + 12, {0x81, 0x00, 0x00, 0x07});
  std::vector<uint8_t> arp(42, 0);
  arp[12] = 0x08;
  arp[13] = 0x06;

  struct Case {
    std::string name;
    std::vector<uint8_t> frame;
    FrameVerdict want;
    uint32_t caplen = 0;  // 0: the whole frame
  };
  using V = FrameVerdict;
  // In byte 20 only the more-fragments bit (0x20) and the five low bits, the upper part of the
  // offset, make a fragment. So 0x40 and 0x80 leave the frame plain, while 0x01 means offset 256
  // and goes to the interpreter.
  const std::vector<Case> cases = {
      {"to the server", upFrame, V::kMatch},
      {"from the server", Frame(down), V::kMatch},
      {"to the server, client port cut by the mask", Frame(with(up, [](Segment& s) { s.sport = 40001; })), V::kNoMatch},
      {"from the server, client port cut by the mask", Frame(with(down, [](Segment& s) { s.dport = 40004; })),
       V::kNoMatch},
      {"mask bits only in the high byte", Frame(with(up, [](Segment& s) { s.sport = 0x0740; })), V::kMatch},
      {"another port of the server", Frame(with(up, [](Segment& s) { s.dport = 3307; })), V::kNoMatch},
      {"another host",
       Frame(with(up,
                  [](Segment& s) {
                    s.dst = {10, 0, 0, 6};
                  })),
       V::kNoMatch},
      {"server address as source, server port as destination",
       Frame(with(up,
                  [](Segment& s) {
                    // Each half of the expression needs address and port on the same side, so the
                    // server's address at one end and its port at the other must not match.
                    s.src = {10, 0, 0, 5}, s.dst = {10, 0, 0, 9};
                  })),
       V::kNoMatch},
      {"server port on both sides, server address on neither",
       Frame(with(up,
                  [](Segment& s) {
                    s.sport = 3306, s.dst = {10, 0, 0, 6};
                  })),
       V::kNoMatch},
      {"UDP with the same ports", bytes(upFrame, [](auto& f) { f[23] = 17; }), V::kNoMatch},
      {"IP options (header length 6)", Frame(with(up, [](Segment& s) { s.ipOptionWords = 1; })), V::kUnknown},
      {"header length below 5", bytes(upFrame, [](auto& f) { f[14] = 0x44; }), V::kUnknown},
      {"version 6 under the IPv4 type", bytes(upFrame, [](auto& f) { f[14] = 0x65; }), V::kUnknown},
      {"first fragment (more fragments, offset 0)", bytes(upFrame, [](auto& f) { f[20] = 0x20; }), V::kUnknown},
      {"later fragment (offset 1)", bytes(upFrame, [](auto& f) { f[21] = 0x01; }), V::kUnknown},
      {"later fragment (offset 256)", bytes(upFrame, [](auto& f) { f[20] = 0x01; }), V::kUnknown},
      {"don't fragment set", bytes(upFrame, [](auto& f) { f[20] = 0x40; }), V::kMatch},
      {"reserved flag set", bytes(upFrame, [](auto& f) { f[20] = 0x80; }), V::kMatch},
      {"cut inside the destination port", upFrame, V::kUnknown, 37},
      {"cut right after the ports", upFrame, V::kMatch, 38},
      {"cut inside the IP header", upFrame, V::kUnknown, 30},
      {"cut before the type", upFrame, V::kUnknown, 13},
      {"VLAN tagged", vlan, V::kUnknown},
      {"IPv6", Frame(with(up, [](Segment& s) { s.ipv6 = true; })), V::kNoMatch},
      {"ARP", arp, V::kNoMatch},
      {"802.3 length in the type field", bytes(upFrame, [](auto& f) { f[12] = 0x05, f[13] = 0xdc; }), V::kNoMatch},
  };
  for (const Case& c : cases) {
    // The ports end at byte 38: 14 for Ethernet, 20 for IP and 4 for the two ports. A length of 38
    // can therefore be decided, while 37 lacks the last byte of the destination port.
    const uint32_t caplen = c.caplen ? c.caplen : static_cast<uint32_t>(c.frame.size());
    EXPECT_EQ(checker.Check(c.frame, caplen, c.name), c.want) << c.name;
  }
  // Not the plain case of an Ethernet frame: always left to the interpreter.
  EXPECT_EQ(filter.shortcut.Judge(kLinkLinuxSll, upFrame.size(), upFrame.data()), FrameVerdict::kUnknown);
  // A filter without endpoints must answer kUnknown; kNoMatch would claim a decision that no
  // expression backs.
  EXPECT_EQ(EndpointFilter().Judge(kLinkEthernet, upFrame.size(), upFrame.data()), FrameVerdict::kUnknown);
}

// Valid frames to and from every endpoint (and near misses), their header bytes and captured lengths
// mutated at random: wherever the shortcut decides, the interpreter agrees, and the plain frames among them
// are decided.
TEST(EndpointFilterTest, AgreesWithTheLibraryOnMutatedFrames) {
  struct Binding {
    std::string name;
    std::vector<TcpEndpoint> endpoints;
    // 0 means no subsampling; otherwise a client port passes when its low byte has none of these
    // bits set.
    uint8_t mask;
  };
  const std::vector<Binding> bindings = {
      {"one endpoint", {Ep("127.0.0.1", 3306)}, 0},
      {"several endpoints",
       {Ep("127.0.0.1", 3306), Ep("10.0.0.5", 3307), Ep("10.0.0.5", 40000), Ep("192.168.1.20", 3306)},
       0},
      {"an IPv6 endpoint among them", {Ep("10.0.0.5", 3306), Ep("::1", 3306), Ep("127.0.0.1", 3306)}, 3},
      {"subsampled", {Ep("127.0.0.1", 3306), Ep("10.0.0.5", 3306)}, 1},
      {"subsampled by every bit", {Ep("10.0.0.5", 3306)}, 255},
  };
  // Some peers share an address with a server, which gives frames where only the port tells the
  // two ends apart.
  const std::vector<TcpEndpoint> peers = {Ep("127.0.0.1", 0),    Ep("10.0.0.5", 0), Ep("10.0.0.9", 0),
                                          Ep("192.168.1.20", 0), Ep("::1", 0),      Ep("::2", 0)};
  // 40192 is 0x9d00, the one port here with a zero low byte. The binding with mask 255 needs it,
  // or nothing there would match.
  const std::vector<uint16_t> clientPorts = {40000, 40001, 40002, 40064, 40192, 3306, 3307};
  // Offsets of the fields the expression reads: the type, version and header length, fragment flags and
  // offset, protocol, addresses, ports.
  const std::vector<size_t> fields = {12, 13, 14, 20, 21, 23, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37};
  const std::vector<uint16_t> types = {0x0800, 0x86DD, 0x8100, 0x88A8, 0x0806, 0x05DC, 0x0000};

  // The fixed seed gives the same frames on each run, so a reported round can be repeated.
  std::mt19937 rng(20240611);
  auto below = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  for (const Binding& b : bindings) {
    SCOPED_TRACE(b.name);
    const CaptureFilter filter = CaptureFilter::For(b.endpoints, b.mask);
    const Compiled compiled(filter.text);
    Checker checker{filter, compiled};

    std::vector<std::vector<uint8_t>> pool;
    for (const TcpEndpoint& server : b.endpoints) {
      for (const TcpEndpoint& peer : peers) {
        if (peer.ip.IsV4() != server.ip.IsV4()) continue;
        for (uint16_t port : clientPorts) {
          // One frame in each direction, so that both halves of the expression are exercised.
          pool.push_back(Frame(Between(peer, port, server, server.port)));
          pool.push_back(Frame(Between(server, server.port, peer, port)));
        }
      }
    }
    int plain = 0;
    for (const auto& f : pool) {
      // The check after the loop wants decided to equal this count, so IPv6 frames must stay
      // undecided when an IPv6 endpoint is bound.
      if (f[12] == 0x08 && f[13] == 0x00) plain++;
      checker.Check(f, static_cast<uint32_t>(f.size()), "unchanged");
    }
    // Every unchanged IPv4 frame is plain, and decided.
    EXPECT_EQ(checker.decided, plain);
    EXPECT_GT(checker.matched, 0);

    // Starts the counts again, so the limits at the end speak of mutated frames alone.
    checker.decided = checker.matched = 0;
    constexpr int kRounds = 3000;
    for (int round = 0; round < kRounds; round++) {
      std::vector<uint8_t> f = pool[below(pool.size())];
      const int changes = 1 + static_cast<int>(below(3));
      for (int i = 0; i < changes; i++) {
        const size_t at = fields[below(fields.size())];
        // A change is a random byte, a single flipped bit or a whole new type. The last ignores
        // the chosen offset and sets both type bytes together, a pair that single-byte changes
        // would seldom hit.
        switch (below(3)) {
          case 0:
            f[at] = static_cast<uint8_t>(rng());
            break;
          case 1:
            f[at] ^= static_cast<uint8_t>(1u << below(8));
            break;
          default: {
            const uint16_t t = types[below(types.size())];
            f[12] = static_cast<uint8_t>(t >> 8);
            f[13] = static_cast<uint8_t>(t);
          }
        }
      }
      // About half the frames stay whole; the others are cut anywhere from 0 to the full size,
      // which the + 1 keeps within reach.
      const uint32_t caplen = below(2) ? static_cast<uint32_t>(f.size()) : static_cast<uint32_t>(below(f.size() + 1));
      checker.Check(f, caplen, fmt::format("round {}", round));
    }
    // Agreement proves little if the shortcut mostly declines, so more than 750 of the 3000 rounds
    // must be decided.
    EXPECT_GT(checker.decided, kRounds / 4);
    EXPECT_GT(checker.matched, 0);
  }
}

}  // namespace
}  // namespace qm::capture
