// qm-decode streams FILE --binding ADDR:PORT[,...]: runs the real sniffer over a capture file with a handler
// that records every byte it is handed, and prints one line per connection when it ends:
// <client> <server> <request bytes> <response bytes> <md5 of request bytes> <md5 of response bytes>
// (sorted, so that the capture modes can be compared), then a summary of connection events.
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "log/log.h"
#include "qm-decode/modes.h"
#include "tcp/sniffer.h"

namespace qm::decode {

namespace {

std::string Md5Hex(const std::vector<uint8_t>& b) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), md, &n, EVP_md5(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; i++) fmt::format_to(std::back_inserter(out), "{:02x}", md[i]);
  return out;
}

struct Collected {
  std::mutex mu;
  std::vector<std::string> lines;
};

// Takes every byte offered, packet after packet, and reports the whole connection when it ends.
class RecordingHandler : public tcp::TcpConnectionHandler {
 public:
  explicit RecordingHandler(std::shared_ptr<Collected> out) : out_(std::move(out)) {}
  ~RecordingHandler() override {
    std::lock_guard<std::mutex> g(out_->mu);
    out_->lines.push_back(fmt::format("{} {} {} {} {} {}", client_.empty() ? "?" : client_,
                                      server_.empty() ? "?" : server_, req_.size(), resp_.size(), Md5Hex(req_),
                                      Md5Hex(resp_)));
  }
  void OnClear() override {}
  void OnConninfo(const MetricAgentData&) override {}
  bool OnRequest(std::chrono::nanoseconds, tcp::TcpReader& r) override {
    if (client_.empty()) client_ = r.GetOrigin(), server_ = r.GetDestination();
    Consume(r, req_);
    return true;
  }
  bool OnResponse(std::chrono::nanoseconds, tcp::TcpReader& r) override {
    if (server_.empty()) server_ = r.GetOrigin(), client_ = r.GetDestination();
    Consume(r, resp_);
    return true;
  }

 private:
  static void Consume(tcp::TcpReader& r, std::vector<uint8_t>& out) {
    for (;;) {
      if (uint32_t n = r.RemainingBytes(); n > 0) {
        const size_t at = out.size();
        out.resize(at + n);
        (void)r.Read({out.data() + at, n});
      }
      const tcp::Offset o = r.Save();
      if (o.packetIx + 1 >= r.Stream().packets.size()) return;
      r.Load({o.packetIx + 1, 0});
    }
  }

  std::shared_ptr<Collected> out_;
  std::string client_, server_;
  std::vector<uint8_t> req_, resp_;
};

}  // namespace

int StreamsMode(const std::vector<std::string>& args) {
  const ParsedArgs parsed = ParseArgs(args, {"--binding", "--capture-mode", "--max-conn"});
  const CaptureArgs cap = CaptureArgsFrom(parsed, "streams");
  int64_t maxConn = 4096;
  if (auto m = parsed.values.find("--max-conn"); m != parsed.values.end()) {
    try {
      size_t used = 0;
      maxConn = std::stoll(m->second, &used);
      if (used != m->second.size() || maxConn <= 0) throw 0;
    } catch (...) {
      throw UsageError{"--max-conn takes a positive number"};
    }
  }

  log::SetLevel(getenv("QM_DEBUG") ? log::kDebug : log::kWarn);
  auto collected = std::make_shared<Collected>();
  auto made = tcp::TcpConnectionSniffer::NewTcpDumpSniffer(cap.file, cap.binding, true, true, 0, nullptr, [collected] {
    return std::make_unique<RecordingHandler>(collected);
  });
  if (!made.Ok()) throw UsageError{made.Err().Message()};
  auto sniffer = *made;
  sniffer->SetSyncMode(cap.mode);
  // Told from the capture's threads.
  std::atomic<uint64_t> counts[4] = {};
  sniffer->ConnectionEvent = [&counts](tcp::ConnectionState e) {
    if (e < 4) counts[e].fetch_add(1, std::memory_order_relaxed);
  };
  sniffer->Run(maxConn);
  std::lock_guard<std::mutex> g(collected->mu);
  std::sort(collected->lines.begin(), collected->lines.end());
  for (const auto& l : collected->lines) std::printf("%s\n", l.c_str());
  std::printf("connections opened %llu closed %llu evicted %llu\n", static_cast<unsigned long long>(counts[1].load()),
              static_cast<unsigned long long>(counts[2].load()), static_cast<unsigned long long>(counts[3].load()));
  return 0;
}

}  // namespace qm::decode
