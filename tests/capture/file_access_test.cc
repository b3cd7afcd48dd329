// Capture files are read from a memory mapping when they can be, and as a stream otherwise. Both ways must
// give the capture library the same bytes: the same packets from every file format, the same end (and the
// same logged reason) for a file cut short, and a FIFO or an empty file handled as before.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/frames.h"
#include "capture/pcap.h"
#include "log/log.h"
#include "log/log_capture.h"
#include "log/tempdir.h"
#include "platform/files.h"

namespace qm::capture {
namespace {

// Everything a pass over a file shows of it: each decoded packet (capture time, endpoints, TCP header
// fields, payload), the frames the library delivered, and what was logged.
struct Pass {
  std::vector<std::string> packets;
  uint32_t frames = 0;
  bool mapped = false;
  std::string log;
};

std::string Describe(const TcpPacket& p) {
  return fmt::format("{}.{:06} {} {} seq={} ack={} flags={:#x} v4={} {}", p.TimestampSec, p.TimestampUsec, p.GetSrc(),
                     p.GetDst(), p.Seq, p.AckSeq, p.Flags, p.IsIPv4, std::string(p.Payload.begin(), p.Payload.end()));
}

// Installs a filter on an open handle.
using InstallFilter = std::function<Error(Pcap&)>;

Pass ReadAll(const std::string& path, FileAccess access, const InstallFilter& install) {
  auto sink = std::make_shared<qm::testing::LogCapture>();
  log::UseSink(sink);
  Pass out;
  auto opened = Pcap::OpenOffline(path, access);
  if (!opened.Ok()) {
    ADD_FAILURE() << path << ": " << opened.Err().Message();
    return out;
  }
  auto pcap = std::move(opened).Value();
  if (install) {
    if (Error err = install(*pcap)) ADD_FAILURE() << err.Message();
  }
  out.mapped = pcap->FileMapped();
  pcap->LoopWithCallbackAllocless(-1, [&](TcpPacket& p) {
    out.packets.push_back(Describe(p));
    return false;
  });
  out.frames = pcap->PacketCount();
  pcap->Close();
  out.log = sink->Take();
  return out;
}

Pass ReadAll(const std::string& path, FileAccess access, const std::string& filter = "") {
  if (filter.empty()) return ReadAll(path, access, InstallFilter());
  return ReadAll(path, access, [&](Pcap& p) { return p.Setfilter(filter); });
}

void ExpectSamePass(const Pass& mapped, const Pass& stream) {
  EXPECT_TRUE(mapped.mapped);
  EXPECT_FALSE(stream.mapped);
  EXPECT_EQ(mapped.frames, stream.frames);
  EXPECT_EQ(mapped.packets, stream.packets);
  EXPECT_EQ(mapped.log, stream.log);
}

uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }
uint16_t Swap16(uint16_t v) { return __builtin_bswap16(v); }

// The same capture as a file written on a machine of the other byte order: every header field swapped.
void WriteByteSwapped(const std::string& from, const std::string& to) {
  std::string b = qm::testing::ReadFile(from);
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    v = Swap32(v);
    std::memcpy(b.data() + at, &v, 4);
    return Swap32(v);
  };
  auto u16 = [&](size_t at) {
    uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    v = Swap16(v);
    std::memcpy(b.data() + at, &v, 2);
  };
  u32(0);  // magic
  u16(4);  // version
  u16(6);
  for (size_t at = 8; at < 24; at += 4) u32(at);  // zone, accuracy, snapshot length, link type
  for (size_t at = 24; at + 16 <= b.size();) {
    u32(at);
    u32(at + 4);
    const uint32_t caplen = u32(at + 8);
    u32(at + 12);
    at += 16 + caplen;
  }
  qm::testing::WriteFile(to, b);
}

// Every recorded fixture, plus one of them in the other formats the library reads: the other byte order,
// nanosecond time stamps and pcapng (the last two converted with editcap when it is installed).
std::vector<std::string> Captures(const qm::testing::TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(QM_TEST_DATA)) {
    if (e.path().extension() == ".pcap" || e.path().extension() == ".pcapng") out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  const std::string text = std::string(QM_TEST_DATA) + "/text_session.pcap";
  WriteByteSwapped(text, dir.Path("swapped.pcap"));
  out.push_back(dir.Path("swapped.pcap"));
  if (std::system("command -v editcap >/dev/null 2>&1") == 0) {
    for (const char* format : {"pcapng", "nsecpcap"}) {
      const std::string to = dir.Path(fmt::format("text_session.{}", format));
      const std::string cmd = fmt::format("editcap -F {} '{}' '{}' >/dev/null 2>&1", format, text, to);
      if (std::system(cmd.c_str()) == 0) out.push_back(to);
    }
  }
  return out;
}

TEST(CaptureFileAccess, MappedAndStreamReadsGiveTheSamePackets) {
  qm::testing::TempDir dir;
  const std::vector<std::string> files = Captures(dir);
  ASSERT_GE(files.size(), 6u);
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    const Pass mapped = ReadAll(path, FileAccess::kMapped);
    const Pass stream = ReadAll(path, FileAccess::kStream);
    EXPECT_GT(mapped.packets.size(), 0u);
    EXPECT_EQ(mapped.log, "");
    ExpectSamePass(mapped, stream);
  }
}

// A filter passes the same packets whether the records come straight from the mapping or through the
// library.
TEST(CaptureFileAccess, FilterPassesTheSamePacketsBothWays) {
  const std::string text = std::string(QM_TEST_DATA) + "/text_session.pcap";
  const Pass all = ReadAll(text, FileAccess::kStream);
  for (const char* filter : {"tcp[13] & 8 != 0", "tcp[13] & 8 = 0", "udp"}) {
    SCOPED_TRACE(filter);
    const Pass mapped = ReadAll(text, FileAccess::kMapped, filter);
    const Pass stream = ReadAll(text, FileAccess::kStream, filter);
    ExpectSamePass(mapped, stream);
    EXPECT_LT(mapped.packets.size(), all.packets.size());
  }
  // A sniffer's filter, its plain frames judged by its shortcut on the mapping, the library judging them
  // all in the stream: the server of the recording (subsampled, its clients' ports 60222 and 60228 are
  // split by the mask 3), and a server that is not in it.
  struct Case {
    std::vector<TcpEndpoint> endpoints;
    uint8_t mask;
    bool none;  // nothing passes
  } cases[] = {
      {{{*platform::ParseIP("127.0.0.1"), 45659}}, 0, false},
      {{{*platform::ParseIP("127.0.0.1"), 45659}}, 3, false},
      {{{*platform::ParseIP("127.0.0.1"), 3306}, {*platform::ParseIP("::1"), 45659}}, 0, true},
  };
  for (const Case& c : cases) {
    const CaptureFilter filter = CaptureFilter::For(c.endpoints, c.mask);
    SCOPED_TRACE(filter.text);
    const Pass mapped = ReadAll(text, FileAccess::kMapped, [&](Pcap& p) { return p.Setfilter(filter); });
    const Pass stream = ReadAll(text, FileAccess::kStream, [&](Pcap& p) { return p.Setfilter(filter.text); });
    ExpectSamePass(mapped, stream);
    EXPECT_EQ(mapped.packets.empty(), c.none);
    if (c.mask) {
      EXPECT_LT(mapped.packets.size(), all.packets.size());
    }
    // Another filter installed after it replaces the shortcut too.
    const Pass replaced = ReadAll(text, FileAccess::kMapped, [&](Pcap& p) -> Error {
      if (Error err = p.Setfilter(filter)) return err;
      return p.Setfilter("udp");
    });
    EXPECT_TRUE(replaced.packets.empty());
  }
}

// Records the mapping path leaves to the library, in the middle of a file: longer than the snapshot
// length in the file's header (the library cuts them to it), or captured longer than they were on the wire.
// From the first such record on the library reads the rest, and both ways still agree.
TEST(CaptureFileAccess, OddRecordsMidFileReadAlikeBothWays) {
  qm::testing::TempDir dir;
  const std::string whole = qm::testing::ReadFile(std::string(QM_TEST_DATA) + "/text_session.pcap");
  auto u32 = [](const std::string& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  };
  // The offsets of the records and the longest one.
  std::vector<size_t> records;
  uint32_t longest = 0;
  for (size_t at = 24; at + 16 <= whole.size(); at += 16 + u32(whole, at + 8)) {
    records.push_back(at);
    longest = std::max(longest, u32(whole, at + 8));
  }
  ASSERT_GT(records.size(), 6u);
  ASSERT_GT(longest, 80u);

  std::string shortSnap = whole;  // a snapshot length below the longest frame
  const uint32_t snap = 80;
  std::memcpy(shortSnap.data() + 16, &snap, 4);
  std::string longCaptured = whole;  // one record in the middle claims fewer bytes on the wire
  const size_t mid = records[records.size() / 2];
  const uint32_t wire = u32(whole, mid + 8) - 1;
  std::memcpy(longCaptured.data() + mid + 12, &wire, 4);

  for (const auto& [name, bytes] : {std::pair{"snaplen", shortSnap}, std::pair{"caplen", longCaptured}}) {
    SCOPED_TRACE(name);
    const std::string path = dir.Path(fmt::format("{}.pcap", name));
    qm::testing::WriteFile(path, bytes);
    const Pass mapped = ReadAll(path, FileAccess::kMapped);
    const Pass stream = ReadAll(path, FileAccess::kStream);
    ExpectSamePass(mapped, stream);
    EXPECT_GT(mapped.frames, 0u);
  }
}

// A file read in pieces: loops of a few packets, a loop stopped by its callback, a stop asked before a
// loop, single packets, then the rest. The mapping path hands the file to the library part way (single
// packets are always the library's), and the sequence is the same as the library's alone.
TEST(CaptureFileAccess, PiecewiseReadsGiveTheSameSequenceBothWays) {
  const std::string text = std::string(QM_TEST_DATA) + "/text_session.pcap";
  auto piecewise = [&](FileAccess access) {
    std::vector<std::string> seen;
    auto pcap = std::move(Pcap::OpenOffline(text, access)).Value();
    auto take = [&](TcpPacket& p) {
      seen.push_back(Describe(p));
      return false;
    };
    pcap->LoopWithCallbackAllocless(2, take);
    pcap->LoopWithCallbackAllocless(3, take);
    seen.push_back("--");
    pcap->LoopWithCallbackAllocless(-1, [&](TcpPacket& p) {
      seen.push_back(Describe(p));
      return seen.size() == 8;  // stops after the packet at hand
    });
    seen.push_back("--");
    pcap->BreakLoop();  // asked before the loop: it ends at once, and only that loop
    pcap->LoopWithCallbackAllocless(-1, take);
    seen.push_back("--");
    pcap->LoopWithCallbackAllocless(1, take);
    for (int i = 0; i < 2; i++) {
      auto [p, st] = pcap->NextEx2();
      seen.push_back(fmt::format("next {} {}", st, Describe(p)));
    }
    pcap->LoopWithCallbackAllocless(-1, take);
    seen.push_back(fmt::format("frames {}", pcap->PacketCount()));
    return seen;
  };
  const std::vector<std::string> mapped = piecewise(FileAccess::kMapped);
  const std::vector<std::string> stream = piecewise(FileAccess::kStream);
  EXPECT_EQ(mapped, stream);
  EXPECT_GT(mapped.size(), 16u);
}

// A file cut in the middle of a record (the header of the last record, or its frame bytes) ends the loop
// after the same packets on both paths, with the library's reason logged once.
TEST(CaptureFileAccess, FileCutMidRecordEndsBothWaysAlike) {
  qm::testing::TempDir dir;
  const std::string whole = qm::testing::ReadFile(std::string(QM_TEST_DATA) + "/text_session.pcap");
  const Pass full = ReadAll(std::string(QM_TEST_DATA) + "/text_session.pcap", FileAccess::kStream);
  for (size_t cut : {size_t{40}, size_t{8}, size_t{3}}) {
    SCOPED_TRACE(cut);
    const std::string path = dir.Path(fmt::format("cut{}.pcap", cut));
    qm::testing::WriteFile(path, whole.substr(0, whole.size() - cut));
    const Pass mapped = ReadAll(path, FileAccess::kMapped);
    const Pass stream = ReadAll(path, FileAccess::kStream);
    ExpectSamePass(mapped, stream);
    EXPECT_EQ(mapped.frames, full.frames - 1);
    EXPECT_NE(mapped.log.find("ended: truncated dump file"), std::string::npos) << mapped.log;
  }
}

// Another program truncating a mapped file while it is read makes the pages past the new end fault: the
// loop ends with the reason logged, what was delivered before stays delivered, the handle closes cleanly,
// and further reads fail instead of touching the mapping again.
TEST(CaptureFileAccess, FileTruncatedWhileMappedEndsTheLoopNotTheProcess) {
  qm::testing::TempDir dir;
  const std::string path = dir.Path("shrinking.pcap");
  std::filesystem::copy_file(std::string(QM_TEST_DATA) + "/text_session.pcap", path);
  auto sink = std::make_shared<qm::testing::LogCapture>();
  log::UseSink(sink);
  auto pcap = std::move(Pcap::OpenOffline(path)).Value();
  ASSERT_TRUE(pcap->FileMapped());
  size_t seen = 0;
  unsigned sum = 0;
  pcap->LoopWithCallbackAllocless(-1, [&](TcpPacket& p) {
    if (++seen == 3) {
      std::filesystem::resize_file(path, 0);
      // The packet at hand may point into the lost pages: they read as zeros now.
      for (uint8_t b : p.Payload) sum += b;
    }
    return false;
  });
  EXPECT_EQ(seen, 3u);
  EXPECT_NE(sink->Take().find("ended: the file shrank while it was read"), std::string::npos);
  EXPECT_EQ(pcap->NextEx2().second, -1);
  pcap->Close();
}

// Within a read scope, the pages a file lost after it was mapped read as zeros and the scope says so; the
// pages it kept read as before.
TEST(CaptureFileAccess, PagesLostUnderAReadScopeReadAsZeros) {
  qm::testing::TempDir dir;
  const std::string path = dir.Path("pages");
  const size_t page = 4096;
  qm::testing::WriteFile(path, std::string(3 * page, 'x'));
  auto m = platform::OpenMapped(path);
  ASSERT_TRUE(m.Ok()) << m.Err().Message();
  const volatile unsigned char* data = m->mapping->Data();
  {
    platform::MappedReadScope scope(*m->mapping);
    EXPECT_EQ(data[2 * page], 'x');
    std::filesystem::resize_file(path, page);
    EXPECT_EQ(data[page - 1], 'x');
    EXPECT_FALSE(scope.FileShrank());
    EXPECT_EQ(data[2 * page + 5], 0);
    EXPECT_TRUE(scope.FileShrank());
    EXPECT_EQ(data[page + 1], 0);
    EXPECT_EQ(data[0], 'x');
  }
  platform::CloseMapped(*m);
}

// Mapping a stretch in ahead of the reader reads each of its pages once: pages the file has lost since it
// was mapped end that quietly (the reader finds out on its own), where a plain read would end the process.
TEST(CaptureFileAccess, PrefaultOverPagesTheFileLostDoesNotFault) {
  qm::testing::TempDir dir;
  const std::string path = dir.Path("pages");
  const size_t page = 4096;
  qm::testing::WriteFile(path, std::string(4 * page, 'x'));
  auto m = platform::OpenMapped(path);
  ASSERT_TRUE(m.Ok()) << m.Err().Message();
  m->mapping->Prefault(0, 4 * page);
  std::filesystem::resize_file(path, page);
  m->mapping->Prefault(0, 4 * page);
  EXPECT_EQ(m->mapping->Data()[page - 1], 'x');
  {
    // A reader without a pager maps ahead itself, inside its read scope: the scope still sees the loss on
    // its own reads afterwards.
    platform::MappedReadScope scope(*m->mapping);
    m->mapping->Prefault(0, 4 * page);
    EXPECT_FALSE(scope.FileShrank());
    EXPECT_EQ(static_cast<const volatile unsigned char*>(m->mapping->Data())[2 * page], 0);
    EXPECT_TRUE(scope.FileShrank());
  }
  platform::CloseMapped(*m);
}

// A file large enough for its pages to be mapped in beside the reader (and released behind it) reads
// exactly as through the stream.
TEST(CaptureFileAccess, LargeFileReadsTheSameWithItsPagesMappedBesideTheReader) {
  qm::testing::TempDir dir;
  const std::string path = dir.Path("large.pcap");
  std::vector<qm::testing::Frame> frames;
  qm::testing::Segment seg;
  for (int i = 0; i < 420; i++) {  // about 21 MB
    seg.payload.assign(50000, static_cast<char>('a' + i % 26));
    seg.payload[i % 50000] = '#';
    frames.push_back({qm::testing::EthernetFrame(seg), 1700000000, i});
    seg.seq += 50000;
  }
  qm::testing::WritePcap(path, 1, frames);
  ASSERT_GE(std::filesystem::file_size(path), size_t{20} << 20);
  ExpectSamePass(ReadAll(path, FileAccess::kMapped), ReadAll(path, FileAccess::kStream));
}

// The resident part of a mapping's pages, from the process's own memory map (0 when it is not mapped).
size_t MappedResidentBytes(const std::string& path) {
  std::ifstream in("/proc/self/smaps");
  const std::string name = std::filesystem::canonical(path).string();
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.find(" /") != std::string::npos && line.find('-') < line.find(' ')) {
      inside = line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0;
    } else if (inside && line.rfind("Rss:", 0) == 0) {
      return std::stoull(line.substr(4)) * 1024;
    }
  }
  return 0;
}

// The pager keeps the stretch around the reader mapped and releases what lies behind it; released pages
// read the file's bytes again, and a file that shrank meanwhile reads zeros past its new end, as without a
// pager.
TEST(CaptureFileAccess, PagerKeepsOnlyTheStretchAroundTheReaderMapped) {
  qm::testing::TempDir dir;
  const std::string path = dir.Path("pages");
  const size_t page = 4096, size = size_t{40} << 20;
  std::string bytes(size, '\0');
  for (size_t at = 0; at < size; at += page) std::memcpy(&bytes[at], &at, sizeof at);
  qm::testing::WriteFile(path, bytes);
  bytes.clear();
  auto m = platform::OpenMapped(path);
  ASSERT_TRUE(m.Ok()) << m.Err().Message();
  const unsigned char* data = m->mapping->Data();
  auto pageAt = [&](size_t at) {
    size_t v = 0;
    std::memcpy(&v, data + at, sizeof v);
    return v;
  };
  using Pager = platform::MappingPager;
  {
    platform::MappedReadScope scope(*m->mapping);
    Pager pager(*m->mapping);
    for (size_t at = 0; at < size; at += page) {
      pager.Reached(at);
      ASSERT_EQ(pageAt(at), at);
    }
    pager.Reached(size);
    // The pager works beside the reader: wait for it (bounded) to have released what lies behind.
    const size_t bound = Pager::kAhead + Pager::kBehind + 2 * Pager::kStep;
    size_t resident = MappedResidentBytes(path);
    for (int i = 0; i < 500 && resident > bound; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      resident = MappedResidentBytes(path);
    }
    EXPECT_LE(resident, bound);
    EXPECT_GT(resident, 0u);
    EXPECT_EQ(pageAt(0), 0u);
    EXPECT_EQ(pageAt(size / 2), size / 2);
    EXPECT_FALSE(scope.FileShrank());

    std::filesystem::resize_file(path, size_t{1} << 20);
    Pager afterCut(*m->mapping);  // maps in from the start again, past the new end
    afterCut.Reached(Pager::kStep);
    EXPECT_EQ(pageAt(page), page);
    EXPECT_EQ(pageAt(size_t{3} << 20), 0u);
    EXPECT_TRUE(scope.FileShrank());
  }
  platform::CloseMapped(*m);
}

// The guard answers only for the mapping it reads: a bus error anywhere else still ends the process.
TEST(CaptureFileAccessDeathTest, BusErrorOutsideAGuardedReadStaysFatal) {
  qm::testing::TempDir dir;
  const std::string path = dir.Path("bytes");
  qm::testing::WriteFile(path, "0123456789");
  // (Killed by the signal; under a sanitizer, its report ends the process instead.)
  EXPECT_DEATH(
      {
        auto m = platform::OpenMapped(path);
        (void)platform::ReadMappedGuarded(
            *m->mapping, [](void*) { std::raise(SIGBUS); }, nullptr);
        std::_Exit(0);
      },
      "");
}

// A FIFO cannot be mapped: it is read as a stream, opened once, so its writer sees one reader to the end.
TEST(CaptureFileAccess, FifoIsReadAsAStream) {
  qm::testing::TempDir dir;
  const std::string fixture = std::string(QM_TEST_DATA) + "/text_session.pcap";
  const std::string fifo = dir.Path("capture.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);
    out << qm::testing::ReadFile(fixture);
  });
  const Pass piped = ReadAll(fifo, FileAccess::kMapped);
  writer.join();
  const Pass file = ReadAll(fixture, FileAccess::kStream);
  EXPECT_FALSE(piped.mapped);
  EXPECT_EQ(piped.packets, file.packets);
  EXPECT_EQ(piped.log, "");
}

TEST(CaptureFileAccess, EmptyOrMissingFileFailsAlikeOnBothPaths) {
  qm::testing::TempDir dir;
  const std::string empty = dir.Path("empty.pcap");
  qm::testing::WriteFile(empty, "");
  for (const std::string& path : {empty, dir.Path("absent.pcap")}) {
    SCOPED_TRACE(path);
    auto mapped = Pcap::OpenOffline(path, FileAccess::kMapped);
    auto stream = Pcap::OpenOffline(path, FileAccess::kStream);
    ASSERT_FALSE(mapped.Ok());
    ASSERT_FALSE(stream.Ok());
    EXPECT_EQ(mapped.Err().Message(), stream.Err().Message());
  }
  auto m = platform::OpenMapped(empty);
  ASSERT_FALSE(m.Ok());
  EXPECT_EQ(m.Err().Message(), empty + ": empty file");
}

bool MappedIntoProcess(const std::string& path) {
  return qm::testing::ReadFile("/proc/self/maps").find(std::filesystem::canonical(path).string()) != std::string::npos;
}

TEST(CaptureFileAccess, TheFileStaysMappedOnlyWhileTheHandleIsOpen) {
  qm::testing::TempDir dir;
  const std::string path = dir.Path("copy.pcap");
  std::filesystem::copy_file(std::string(QM_TEST_DATA) + "/text_session.pcap", path);
  auto pcap = std::move(Pcap::OpenOffline(path)).Value();
  EXPECT_TRUE(pcap->FileMapped());
  EXPECT_TRUE(MappedIntoProcess(path));
  pcap->Close();
  EXPECT_FALSE(pcap->FileMapped());
  EXPECT_FALSE(MappedIntoProcess(path));
}

// The mapped stream reads forward in pieces of any size up to the end of the file; seeking is refused
// rather than answered wrongly.
TEST(CaptureFileAccess, MappedStreamReadsForwardToTheEnd) {
  qm::testing::TempDir dir;
  const std::string path = dir.Path("bytes");
  qm::testing::WriteFile(path, "0123456789");
  auto m = platform::OpenMapped(path);
  ASSERT_TRUE(m.Ok()) << m.Err().Message();
  char buf[8] = {};
  EXPECT_EQ(std::fread(buf, 1, 4, m->stream), 4u);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(std::fgetc(m->stream), '4');
  EXPECT_NE(std::fseek(m->stream, 1, SEEK_SET), 0);
  EXPECT_EQ(std::fread(buf, 1, 8, m->stream), 5u);
  EXPECT_EQ(std::string(buf, 5), "56789");
  EXPECT_TRUE(std::feof(m->stream));
  EXPECT_FALSE(std::ferror(m->stream));
  platform::CloseMapped(*m);
}

}  // namespace
}  // namespace qm::capture
