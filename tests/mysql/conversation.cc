/*
 * Turns scripted MySQL messages into a pcap file and reads such a file back in two ways.
 * WriteConversations wraps the messages in complete TCP connections and returns the path;
 * DecodeCapture runs that path through the sniffer and collects the query events, while
 * TsharkFields asks tshark for its view of the same packets. The files of one process share a
 * temporary folder.
 */
#include "mysql/conversation.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "capture/frames.h"
#include "mysql/conn_state.h"

namespace qm::testing {

namespace {

constexpr int kLinkEthernet = 1;
constexpr uint32_t kClientIsn = 1000;
constexpr uint32_t kServerIsn = 50000;
constexpr uint16_t kFirstClientPort = 40000;

// Created on first use and then reused. The random suffix keeps test processes that run at the
// same time apart.
const std::filesystem::path& TempFolder() {
  static const std::filesystem::path dir = [] {
    std::random_device rd;
    std::filesystem::path d = std::filesystem::temp_directory_path() / ("qm-conversations-" + std::to_string(rd()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

}  // namespace

std::string WriteConversations(const std::string& name, const std::vector<std::vector<Message>>& conversations) {
  std::vector<Frame> frames;
  // The clock runs on across all conversations, one millisecond per frame within a fixed second,
  // so 1000 frames keep it below 1000000.
  int64_t usec = 0;
  for (size_t c = 0; c < conversations.size(); c++) {
    uint32_t clientSeq = kClientIsn, serverSeq = kServerIsn;
    auto add = [&](bool fromClient, uint16_t flags, const Bytes& payload) {
      Segment s;
      s.sport = static_cast<uint16_t>(kFirstClientPort + c);
      // An untouched Segment goes from client to server; the other direction swaps both ends.
      if (!fromClient) {
        std::swap(s.src, s.dst);
        std::swap(s.sport, s.dport);
      }
      s.flags = flags;
      s.seq = fromClient ? clientSeq : serverSeq;
      s.ack = fromClient ? serverSeq : clientSeq;
      s.payload.assign(payload.begin(), payload.end());
      frames.push_back({EthernetFrame(s), 1700000000, usec});
      usec += 1000;
      // SYN and FIN each use up one sequence number, a bare ACK none. The client's SYN at 1000
      // moves clientSeq to 1001; a 5-byte message is then sent at 1001 and the next one at 1006.
      const uint32_t advance =
          static_cast<uint32_t>(payload.size()) + ((flags & (capture::kFlagSYN | capture::kFlagFIN)) ? 1 : 0);
      (fromClient ? clientSeq : serverSeq) += advance;
    };
    add(true, capture::kFlagSYN, {});
    add(false, capture::kFlagSYN | capture::kFlagACK, {});
    add(true, capture::kFlagACK, {});
    for (const Message& m : conversations[c]) add(m.fromClient, capture::kFlagACK | capture::kFlagPSH, m.bytes);
    add(true, capture::kFlagFIN | capture::kFlagACK, {});
    add(false, capture::kFlagFIN | capture::kFlagACK, {});
    add(true, capture::kFlagACK, {});
  }
  const std::string path = (TempFolder() / (name + ".pcap")).string();
  WritePcap(path, kLinkEthernet, frames);
  return path;
}

std::string WriteConversation(const std::string& name, const std::vector<Message>& messages) {
  return WriteConversations(name, {messages});
}

std::vector<mysql::QueryEventPtr> DecodeCapture(const std::string& path) {
  auto events = std::make_shared<mysql::QueryEventQueue>(1024);
  auto s = tcp::TcpConnectionSniffer::NewTcpDumpSniffer(path, "10.0.0.5:3306", false, true, 0, nullptr,
                                                        mysql::MySQLHandlerFactory(events));
  // A capture that cannot be opened gives an empty list, the same as one without queries.
  if (!s.Ok()) return {};
  std::vector<mysql::QueryEventPtr> out;
  std::thread consumer([&] {
    while (auto e = events->Receive()) out.push_back(*e);
  });
  (*s)->Run(10);
  // The consumer loops until Receive comes back empty, so the queue must be closed before the
  // join. After the join, out belongs to this thread alone and needs no lock.
  events->Close();
  consumer.join();
  return out;
}

std::optional<std::vector<std::vector<std::string>>> TsharkFields(const std::string& path,
                                                                  const std::vector<std::string>& fields) {
  // Checked once per process. An absent tshark or a failed run gives nullopt, which callers can
  // tell from a run that found no values.
  static const bool present = std::system("tshark --version >/dev/null 2>&1") == 0;
  if (!present) return std::nullopt;
  const std::string out = path + ".fields";
  std::string cmd = "tshark -r '" + path + "' -d tcp.port==3306,mysql -T fields -E separator=/t";
  for (const std::string& f : fields) cmd += " -e " + f;
  cmd += " > '" + out + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  std::ifstream in(out);
  std::vector<std::vector<std::string>> values(fields.size());
  for (std::string line; std::getline(in, line);) {
    size_t start = 0;
    for (size_t i = 0; i < fields.size(); i++) {
      // Without a further tab the field reaches to the line end. Empty fields are skipped: "5", ""
      // and "SELECT" add to the first and third list only, so equal positions in two lists may
      // come from different packets.
      const size_t tab = std::min(line.find('\t', start), line.size());
      if (tab > start) values[i].push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
  }
  return values;
}

std::optional<std::vector<std::string>> TsharkField(const std::string& path, const std::string& field) {
  auto v = TsharkFields(path, {field});
  if (!v) return std::nullopt;
  return (*v)[0];
}

}  // namespace qm::testing
