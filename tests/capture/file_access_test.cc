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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

Pass ReadAll(const std::string& path, FileAccess access) {
  auto sink = std::make_shared<qm::testing::LogCapture>();
  log::UseSink(sink);
  Pass out;
  auto opened = Pcap::OpenOffline(path, access);
  if (!opened.Ok()) {
    ADD_FAILURE() << path << ": " << opened.Err().Message();
    return out;
  }
  auto pcap = std::move(opened).Value();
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
  pcap->LoopWithCallbackAllocless(-1, [&](TcpPacket&) {
    if (++seen == 3) std::filesystem::resize_file(path, 0);
    return false;
  });
  EXPECT_EQ(seen, 3u);
  EXPECT_NE(sink->Take().find("ended: the file shrank while it was read"), std::string::npos);
  EXPECT_EQ(pcap->NextEx2().second, -1);
  pcap->Close();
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
