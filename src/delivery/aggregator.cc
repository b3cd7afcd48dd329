#include "delivery/aggregator.h"

#include <atomic>
#include <charconv>
#include <mutex>

#include "link/record_stream.h"
#include "platform/udp.h"

namespace qm::delivery {

namespace {

std::mutex gDummyMu;
std::string gDummyPayload;

class DummyClient : public Client {
 public:
  Error Close() override { return {}; }
  Error SendMessage(std::span<const uint8_t> m) override {
    std::lock_guard<std::mutex> lk(gDummyMu);
    gDummyPayload.append(reinterpret_cast<const char*>(m.data()), m.size());
    if (!m.empty() && m.back() != '\n') gDummyPayload.push_back('\n');
    return {};
  }
};

class UdpClient : public Client {
 public:
  explicit UdpClient(platform::UdpSender s) : s_(std::move(s)) {}
  Error Close() override { return s_.Close(); }
  Error SendMessage(std::span<const uint8_t> m) override { return s_.Send(m); }

 private:
  platform::UdpSender s_;
};

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

telemetry::Ts NowFrom(const Clock& now) { return now ? now() : telemetry::Ts::Now(); }

// Passes every send's outcome to the health record.
class ReportingClient : public Client {
 public:
  ReportingClient(Client& c, SendHealth& health) : c_(c), health_(health) {}
  Error Close() override { return c_.Close(); }
  Error SendMessage(std::span<const uint8_t> m) override {
    Error err = c_.SendMessage(m);
    health_.Report(err);
    return err;
  }

 private:
  Client& c_;
  SendHealth& health_;
};

int64_t SecondsBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::seconds>(b - a).count();
}

}  // namespace

Result<std::unique_ptr<Client>> NewClient(const std::string& network, const std::string& addr) {
  if (addr == kDummyAddress) {
    std::lock_guard<std::mutex> lk(gDummyMu);
    gDummyPayload.clear();
    return std::unique_ptr<Client>(new DummyClient());
  }
  if (network == "udp" || network == "udp4" || network == "udp6") return UDPClient(network, addr);
  throw log::PanicError("unsupported network type: " + network);
}

Result<std::unique_ptr<Client>> UDPClient(const std::string& network, const std::string& addr) {
  auto s = platform::UdpSender::Open(network, addr);
  if (!s.Ok()) return s.Err();
  return std::unique_ptr<Client>(new UdpClient(std::move(*s)));
}

std::string DummyClientPayload() {
  std::lock_guard<std::mutex> lk(gDummyMu);
  return gDummyPayload;
}

std::string PlainNumber(double v) {
  char buf[400];  // the longest fixed-notation double fits
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

void AppendObservationLine(std::string& out, const telemetry::Observation& o) {
  if (o.Host > 0) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, o.Host);
    out.append(buf, r.ptr);
    out.push_back(' ');
  }
  out += o.Name;
  out.push_back(' ');
  switch (o.Type) {
    case 'c':
    case 'd':
    case 'g':
      out += PlainNumber(o.Value);
      break;
    case 't':
      out += PlainNumber(o.Value / 1000);
      out += "us";
      break;
    default:
      throw log::PanicError(std::string("unimplemented type") + static_cast<char>(o.Type));
  }
  out.push_back(' ');
  out.push_back(static_cast<char>(o.Type));
}

SendHealth::SendHealth(std::string uri, std::chrono::seconds reminderEvery, SteadyNow now)
    : uri_(std::move(uri)), reminderEvery_(reminderEvery), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

namespace {
std::atomic<uint64_t> gTotalSendFailures{0};
}  // namespace

uint64_t SendHealth::TotalFailures() { return gTotalSendFailures.load(std::memory_order_relaxed); }

void SendHealth::Report(const Error& err) {
  if (!err.Ok()) gTotalSendFailures.fetch_add(1, std::memory_order_relaxed);
  const auto now = now_();
  if (err.Ok()) {
    if (failing_ && announced_) {
      log::Printf("sending to aggregator at {} again, after {} failed sends in {}s", uri_, failed_,
                  SecondsBetween(since_, now));
    }
    failing_ = false;
    failed_ = 0;
    return;
  }
  ++failed_;
  if (!failing_) {
    failing_ = true;
    announced_ = false;
    since_ = now;
  }
  // At most one warning per reminder period, so that an aggregator that keeps dropping out briefly (restarts)
  // does not fill the log either; a short outage right after an announced one passes without a line.
  const bool due = !warned_ || now >= lastWarning_ + reminderEvery_;
  if (!due) return;
  if (!announced_) {
    log::Warnf("cannot send to aggregator at {}: {} (reminding every {}s until it takes datagrams again)", uri_,
               err.Message(), reminderEvery_.count());
    announced_ = true;
  } else {
    log::Warnf("still cannot send to aggregator at {}: {} failed sends in {}s: {}", uri_, failed_,
               SecondsBetween(since_, now), err.Message());
  }
  warned_ = true;
  lastWarning_ = now;
}

bool IsStale(const telemetry::Sample& s, uint32_t staleSampleTime, telemetry::Ts now, log::Logger& l) {
  if (s.Timestamp.v + staleSampleTime >= now.v) return false;
  const auto obs = s.GetObservations();
  l.Printf("sample is too old ({}>{}) numObs={} obs[0]={}", now.v - s.Timestamp.v, staleSampleTime, obs.size(),
           obs.empty() ? std::string() : obs[0].Name);
  return true;
}

int SendSampleText(Client& c, const telemetry::Sample& s, std::string& buf) {
  int sent = 0;
  buf.clear();
  for (const auto& o : s.GetObservations()) {
    AppendObservationLine(buf, o);
    if (buf.size() >= 512) {
      (void)c.SendMessage(Bytes(buf));  // UDP gives no delivery guarantee; nothing is retried
      sent++;
      buf.clear();
    } else {
      buf.push_back('\n');
    }
  }
  if (!buf.empty()) {
    (void)c.SendMessage(Bytes(buf));
    sent++;
  }
  return sent;
}

int SendSampleBatches(Client& c, const telemetry::Sample& s, int64_t batchSize) {
  // A batch size of 0 or less would never advance; such a setting sends one observation per datagram.
  const size_t step = batchSize > 0 ? static_cast<size_t>(batchSize) : 1;
  const auto obs = s.GetObservations();
  int sent = 0;
  std::string buf;
  for (size_t idx = 0; idx < obs.size(); idx += step) {
    buf.clear();
    link::RecordWriter w;  // a fresh writer per datagram: each carries its own definitions
    w.Write(std::span(obs).subspan(idx, std::min(step, obs.size() - idx)), buf);
    (void)c.SendMessage(Bytes(buf));
    sent++;
  }
  return sent;
}

namespace {

template <typename SendFn>
void RunSender(std::shared_ptr<Channel<telemetry::Sample>> outbound, uint32_t staleSampleTime,
               std::shared_ptr<Channel<int>> quit, const std::string& uri, log::Logger& l, const Clock& now,
               SendFn&& send) {
  auto c = NewClient("udp", uri);
  if (!c.Ok()) l.Fatal("unable to create UDP client: ", c.Err().Message());
  SendHealth health(uri);
  ReportingClient reporting(**c, health);
  while (auto s = outbound->Receive()) {
    if (s->Points.empty()) continue;
    if (IsStale(*s, staleSampleTime, NowFrom(now), l)) continue;
    send(reporting, *s);
  }
  (void)(*c)->Close();
  if (quit) (void)quit->Send(1);
}

}  // namespace

void SendToAggregator(std::shared_ptr<Channel<telemetry::Sample>> outbound, uint32_t staleSampleTime,
                      std::shared_ptr<Channel<int>> quit, const std::string& uri, log::Logger& l, const Clock& now) {
  std::string buf;
  buf.reserve(1024);
  RunSender(std::move(outbound), staleSampleTime, std::move(quit), uri, l, now,
            [&](Client& c, const telemetry::Sample& s) { SendSampleText(c, s, buf); });
}

void SendBatchesToAggregator(std::shared_ptr<Channel<telemetry::Sample>> outbound, uint32_t staleSampleTime,
                             std::shared_ptr<Channel<int>> quit, const std::string& uri, log::Logger& l,
                             int64_t batchSize, const Clock& now) {
  RunSender(std::move(outbound), staleSampleTime, std::move(quit), uri, l, now,
            [&](Client& c, const telemetry::Sample& s) { SendSampleBatches(c, s, batchSize); });
}

}  // namespace qm::delivery
