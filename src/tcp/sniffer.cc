#include "tcp/sniffer.h"

#include <algorithm>
#include <cstring>

#include "log/log.h"
#include "runtime/held_sends.h"

namespace qm::tcp {

std::atomic<uint64_t> sniffedRequest{0};
std::atomic<uint64_t> sniffedResponse{0};

namespace {

// The sniffer lock guards the registry and every sniffer's table and use order.
std::mutex runningSniffersMux;
std::map<std::string, std::shared_ptr<TcpConnectionSniffer>>& RunningSniffers() {
  static std::map<std::string, std::shared_ptr<TcpConnectionSniffer>> m;
  return m;
}

uint64_t EndpointKey(const capture::TcpEndpoint& e) {
  if (e.ip.IsV4()) {
    const auto& b = e.ip.b;
    return KeyV4(uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24), e.port);
  }
  return (ipv6hash48(e.ip.b.data()) << 16) | e.port;
}

uint64_t SrcKey(const capture::TcpPacket& p) {
  if (p.IsIPv4) return KeyV4(p.SrcAddr0, p.Source);
  return (ipv6hash48_comp(p.SrcAddr0, p.SrcAddr1, p.SrcAddr2, p.SrcAddr3) << 16) | p.Source;
}

uint64_t DstKey(const capture::TcpPacket& p) {
  if (p.IsIPv4) return KeyV4(p.DstAddr0, p.Dest);
  return (ipv6hash48_comp(p.DstAddr0, p.DstAddr1, p.DstAddr2, p.DstAddr3) << 16) | p.Dest;
}

int64_t Nanos(const capture::TcpPacket& p) { return p.Timestamp().count(); }

}  // namespace

const std::map<CapSyncMode, std::string>& CapSyncModeMap() {
  static const std::map<CapSyncMode, std::string> m = {{kCapSync, "sync"}, {kCapAsync, "async"}, {kCapAuto, "auto"}};
  return m;
}

uint64_t ipv6hash48(const uint8_t b[16]) {
  const uint64_t h5 = b[0] ^ b[6] ^ b[10];
  const uint64_t h4 = b[1] ^ b[7] ^ b[11];
  const uint64_t h3 = b[2] ^ b[8] ^ b[12];
  const uint64_t h2 = b[3] ^ b[9] ^ b[13];
  const uint64_t h1 = ((b[6] + b[7]) ^ b[4] ^ b[14]) & 0xff;
  const uint64_t h0 = ((b[8] + b[9]) ^ b[5] ^ b[15]) & 0xff;
  return (h5 << 40) | (h4 << 32) | (h3 << 24) | (h2 << 16) | (h1 << 8) | h0;
}

uint64_t ipv6hash48_comp(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
  uint8_t b[16];
  const uint32_t w[4] = {w0, w1, w2, w3};
  for (int k = 0; k < 4; k++) {
    for (int i = 0; i < 4; i++) b[4 * k + i] = static_cast<uint8_t>(w[k] >> (8 * i));
  }
  return ipv6hash48(b);
}

KeyResult getTcpConnectionKey(std::string_view endpoint) {
  capture::IPAndPort r = capture::GetIPandPort(endpoint);
  if (!r.ip) {
    log::GetOutput().Print("Could not resolve:", endpoint);
    return {};
  }
  if (r.ip->len == 4) return {EndpointKey({*r.ip, r.port}), false};
  if (r.ip->len == 16) return {EndpointKey({*r.ip, r.port}), true};
  log::Warnf("GetIPandPort returned a weird IP (len {}) for origin [{}]: {}", r.ip->len, endpoint,
             platform::IPString(*r.ip));
  return {};
}

Result<std::shared_ptr<TcpConnectionSniffer>> TcpConnectionSniffer::NewTcpConnectionSniffer(
    const std::string& device, const std::string& binding, int32_t bufferLen, int32_t snaplen, int32_t timeoutMs,
    bool supportIPv6, bool captureResponses, uint8_t subsample, SynSink synSink, TcpConnectionHandlerFactory factory) {
  std::shared_ptr<TcpConnectionSniffer> s(new TcpConnectionSniffer());
  s->synResponse_ = std::move(synSink);
  auto opened = capture::customPcapOpenLive(device, bufferLen, snaplen, false, timeoutMs);
  if (!opened.Ok()) return Error(fmt::format("Openlive({}) failed: {}\n", device, opened.Err().Message()));
  s->handle_ = std::make_shared<capture::LibpcapTcpPacketGenerator>(std::shared_ptr<capture::Pcap>(std::move(*opened)));
  if (Error err = s->setup(binding, supportIPv6, std::move(factory), subsample, captureResponses, device)) return err;
  return s;
}

Result<std::shared_ptr<TcpConnectionSniffer>> TcpConnectionSniffer::NewTcpDumpSniffer(
    const std::string& path, const std::string& binding, bool supportIPv6, bool captureResponses, uint8_t subsample,
    SynSink synSink, TcpConnectionHandlerFactory factory) {
  auto opened = capture::Pcap::OpenOffline(path);
  if (!opened.Ok()) return Error(fmt::format("OpenOffline({}) failed: {}\n", path, opened.Err().Message()));
  std::shared_ptr<TcpConnectionSniffer> s(new TcpConnectionSniffer());
  s->synResponse_ = std::move(synSink);
  s->handle_ = std::make_shared<capture::LibpcapTcpPacketGenerator>(std::shared_ptr<capture::Pcap>(std::move(*opened)));
  if (Error err = s->setup(binding, supportIPv6, std::move(factory), subsample, captureResponses, capture::kTestDevice))
    return err;
  return s;
}

Error TcpConnectionSniffer::setup(const std::string& binding, bool supportIPv6, TcpConnectionHandlerFactory factory,
                                  uint8_t subsample, bool captureResponses, const std::string& device) {
  device_ = device;
  std::vector<capture::TcpEndpoint> eps = capture::DenormalizeBindings(binding, supportIPv6, false, device);
  if (eps.empty()) return Error(fmt::format("Error: No bindings match device {}", device));
  const unsigned n = std::min<unsigned>(subsample, 8);
  const uint8_t mask = static_cast<uint8_t>((1u << n) - 1);
  const capture::CaptureFilter filter = capture::CaptureFilter::For(eps, mask);
  log::Printf("[{}] Applying filter: {}", device, filter.text);
  if (Error err = handle_->Setfilter(filter)) {
    return Error(fmt::format("Error: setting filter [{}] failed: {}", filter.text, err.Message()));
  }
  filter_ = filter.text;
  clearConnections();
  handlerFactory_ = std::move(factory);
  bindingsRaw_ = binding;
  supportIPv6_ = supportIPv6;
  captureResponses_ = captureResponses;
  bindings_ = std::move(eps);
  return {};
}

void TcpConnectionSniffer::sendEvent(ConnectionState s) {
  if (ConnectionEvent) ConnectionEvent(s);
}

void TcpConnectionSniffer::Run(int64_t maxConnections) {
  std::shared_ptr<TcpConnectionSniffer> self = shared_from_this();
  try {
    idleConnByUsage_ = std::make_unique<List>(static_cast<IdxType>(maxConnections));
    bindingKeys_.clear();
    for (const auto& e : bindings_) bindingKeys_.push_back(EndpointKey(e));
    if (syncMode_ != kCapSync) {
      // The workers hold the sniffer while they run; the reference goes when they end.
      workers_ =
          std::make_shared<ConnectionWorkers>(asyncWorkersWanted_, [self](ConnectionWork& w) { self->processWork(w); });
      asyncWorkers_.store(workers_->Count());
    }
    {
      std::lock_guard<std::mutex> g(runningSniffersMux);
      closing_ = false;
      RunningSniffers()[device_] = self;
    }
    // The workers learn of new work once per buffer of captured packets (see ConnectionWorkers::Flush),
    // and what the packets produced here leaves in blocks, at the latest at the end of the buffer.
    HoldSends hold;
    handle_->LoopWithCallbackAllocless(
        0,
        [this](capture::TcpPacket& p) {
          onPacket(p);
          return false;
        },
        [this] {
          FlushHeldSends();
          if (workers_) droppedAfterFailure_.fetch_add(workers_->Flush(), std::memory_order_relaxed);
        });
  } catch (const std::exception& e) {
    log::Warn("TCP sniffer exiting with panic: ", device_, " ", e.what());
  } catch (...) {
    log::Warn("TCP sniffer exiting with panic: ", device_, " unknown failure");
  }
  // However the capture ended, what is buffered or queued is handed over before Run returns.
  try {
    closeAllAndDrain();
  } catch (const std::exception& e) {
    log::Warn("TCP sniffer exiting with panic: ", device_, " ", e.what());
  } catch (...) {
    log::Warn("TCP sniffer exiting with panic: ", device_, " unknown failure");
  }
  {
    std::lock_guard<std::mutex> g(runningSniffersMux);
    auto& reg = RunningSniffers();
    if (auto it = reg.find(device_); it != reg.end() && it->second == self) reg.erase(it);
    if (handle_) {
      // The last statistics, for the report at exit: the handle's own are gone once it is closed.
      Result<capture::Stat> st = handle_->GetStats();
      capture::Stat last = st.Ok() ? *st : capture::Stat{};
      if (!st.Ok()) last.Captured = handle_->PacketCount();
      finalStats_ = last;
    }
    if (handle_) handle_->Close();
    handle_.reset();
  }
  try {
    nukeAllSniffers();
  } catch (...) {
  }
}

void TcpConnectionSniffer::closeAllAndDrain() {
  // Take the remaining connections out of the table before closing them, so that nothing else can reach
  // a connection while it is being closed.
  std::vector<std::shared_ptr<tcpConnection>> open;
  {
    std::lock_guard<std::mutex> g(runningSniffersMux);
    closing_ = true;
    for (auto& [k, c] : connections_) open.push_back(c);
    clearConnections();
  }
  for (auto& c : open) closeConnection(c);
  open.clear();
  // Every stop is queued behind the connection's packets: the workers handle all of it, then end.
  if (workers_) workers_->Close();
  int32_t unfinished = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    unfinished = activeAsyncConns_.load();
    if (unfinished <= 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (unfinished <= 0) {
    log::Debugf("[{}] TCP sniffer: exiting", device_);
    if (workers_) workers_->Join();
  } else {
    log::Warnf("[{}] TCP sniffer: exiting with {} async conns still active", device_, unfinished);
    // A handler that does not come back must not hold the agent's shutdown: its worker finishes alone.
    if (workers_) workers_->Detach();
  }
  workers_.reset();
  std::lock_guard<std::mutex> g(runningSniffersMux);
  clearConnections();
  retired_.clear();
  idleConnByUsage_.reset();
}

namespace {
size_t RecentSlot(uint64_t key, unsigned bits) {
  return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}
}  // namespace

tcpConnection* TcpConnectionSniffer::findConnection(uint64_t key) {
  RecentConnection& r = recent_[RecentSlot(key, kRecentBits)];
  if (r.conn != nullptr && r.key == key) return r.conn;
  auto it = connections_.find(key);
  if (it == connections_.end()) return nullptr;
  r = {key, it->second.get()};
  return r.conn;
}

std::shared_ptr<tcpConnection> TcpConnectionSniffer::eraseConnection(
    std::unordered_map<uint64_t, std::shared_ptr<tcpConnection>>::iterator it) {
  if (RecentConnection& r = recent_[RecentSlot(it->first, kRecentBits)]; r.key == it->first) r = {};
  std::shared_ptr<tcpConnection> c = std::move(it->second);
  connections_.erase(it);
  return c;
}

void TcpConnectionSniffer::clearConnections() {
  connections_.clear();
  recent_.fill({});
}

void TcpConnectionSniffer::onPacket(capture::TcpPacket& packet) {
  const bool fin = packet.Has(capture::kFlagFIN);
  const bool rst = packet.Has(capture::kFlagRST);
  const bool syn = packet.Has(capture::kFlagSYN);
  const uint64_t dst = DstKey(packet);
  packet.IsRequest = std::find(bindingKeys_.begin(), bindingKeys_.end(), dst) != bindingKeys_.end();
  const uint64_t key = packet.IsRequest ? SrcKey(packet) : dst;
  const bool hasPayload = !packet.Payload.empty();

  // Records a worker retired are released here, after the lock is given back (declared before it).
  std::vector<std::shared_ptr<tcpConnection>> released;
  std::unique_lock<std::mutex> lock(runningSniffersMux);
  if (!retired_.empty()) released.swap(retired_);
  // The record stays alive while this packet is processed: only this task releases records (see retired_).
  tcpConnection* conn = findConnection(key);

  if ((fin || rst) && !conn) return;  // the end of a connection we do not track

  if (conn) {
    if (!hasPayload && !syn && !fin && !rst) {
      if (conn->lastOpWasARequest) idleConnByUsage_->MoveToBack(conn->usageListNode);
      return;
    }
    idleConnByUsage_->MoveToBack(conn->usageListNode);
    lock.unlock();
    if (!conn->seenAck) {
      if (!packet.IsRequest && hasPayload && conn->synTs != 0) {
        // The answer must acknowledge exactly the SYN. The expected number is kept by the capture task
        // itself: the ordering stage's copy belongs to the connection's own task in asynchronous mode.
        if (synResponse_ && packet.AckSeq == conn->synNextSeq) {
          synResponse_(std::chrono::nanoseconds(Nanos(packet) - conn->synTs));
        }
        conn->seenAck = true;
      } else if (packet.IsRequest || conn->synTs == 0) {
        conn->seenAck = true;
      }
    }
  } else {
    if (!hasPayload && !syn) return;
    if (!packet.IsRequest && !syn) return;  // picked up at the client's next request
    if (idleConnByUsage_->IsFull()) {
      const IdxType front = idleConnByUsage_->Front();
      const uint64_t victim = idleConnByUsage_->Remove(front);
      lruConnection(victim, lock);
    }
    auto created = std::make_shared<tcpConnection>();
    conn = created.get();
    conn->handler = handlerFactory_();
    conn->key = key;
    connections_[key] = std::move(created);  // (may replace a record a hint made while the lock was given up)
    recent_[RecentSlot(key, kRecentBits)] = {key, conn};
    conn->usageListNode = idleConnByUsage_->PushBack(key);
    lock.unlock();
    if (syncMode_ == kCapAsync) setAsyncMode(*conn);
    sendEvent(kConnOpened);
    if (syn) {
      conn->synTs = Nanos(packet);
      conn->synNextSeq = packet.Seq + 1;
    }
  }

  if (hasPayload) {
    if (packet.IsRequest) {
      conn->lastOpWasARequest = true;
      sniffedRequest.store(1, std::memory_order_relaxed);
    } else {
      conn->lastOpWasARequest = false;
      sniffedResponse.store(1, std::memory_order_relaxed);
    }
  }

  switch (conn->syncStatus.load()) {
    case tcpConnection::kSynchronous: {
      const bool looksBulk = conn->pushPacket(packet, reportIncompletePayload_, captureResponses_);
      if (looksBulk && syncMode_ == kCapAuto) setAsyncMode(*conn);
      break;
    }
    case tcpConnection::kAsyncRunning: {
      // The capture buffer is reused after this routine: the worker gets a packet that owns its payload.
      ConnectionWork w{conn->shared_from_this(), packet, false};
      w.packet.Save();
      workers_->PutDeferred(conn->key, std::move(w));
      break;
    }
    default:
      // The connection's own task failed (or is being stopped) after the lookup above: its handler and
      // streams belong to that task and may be gone. The packet is dropped; the client's next request
      // makes a fresh record.
      droppedAfterFailure_.fetch_add(1, std::memory_order_relaxed);
      break;
  }
  // A FIN or RST segment's own payload has been handed over above, before the close.
  if (fin || rst) endOfStream(*conn, packet.IsRequest, rst);
}

void TcpConnectionSniffer::endOfStream(tcpConnection& conn, bool fromClient, bool reset) {
  (fromClient ? conn.clientClosed : conn.serverClosed) = true;
  // After one side's FIN the other side may still send (a half-closed connection): the connection ends
  // with the second FIN, a reset, or the eviction of an idle connection.
  if (!reset && !(conn.clientClosed && conn.serverClosed)) return;
  std::shared_ptr<tcpConnection> owned;
  {
    std::lock_guard<std::mutex> g(runningSniffersMux);
    auto it = connections_.find(conn.key);
    if (it == connections_.end() || it->second.get() != &conn) return;  // already dropped (its task failed)
    owned = eraseConnection(it);
    idleConnByUsage_->Remove(conn.usageListNode);
  }
  closeConnection(owned);
  sendEvent(kConnClosed);
}

void TcpConnectionSniffer::lruConnection(uint64_t key, std::unique_lock<std::mutex>& lock) {
  auto it = connections_.find(key);
  if (it == connections_.end()) return;
  std::shared_ptr<tcpConnection> c = eraseConnection(it);
  lock.unlock();
  try {
    closeConnection(c);
    sendEvent(kConnEvicted);
  } catch (...) {
    lock.lock();
    throw;
  }
  lock.lock();
}

void TcpConnectionSniffer::closeConnection(const std::shared_ptr<tcpConnection>& c) {
  switch (c->syncStatus.load()) {
    case tcpConnection::kSynchronous:
      try {
        c->flushPending(reportIncompletePayload_);
        c->pushFIN(reportIncompletePayload_);
        c->handler->OnClear();
        c->processingResponse = false;
      } catch (...) {
        // A failing handler must not stop the capture: the connection is cleared all the same.
      }
      c->handler.reset();
      c->request = {};
      c->response = {};
      c->syncStatus.store(tcpConnection::kFinished);
      break;
    case tcpConnection::kAsyncRunning: {
      // The worker may end the connection on its own (a failure) at the same moment: only a running
      // connection is told to stop. The stop travels behind the connection's packets.
      uint32_t running = tcpConnection::kAsyncRunning;
      if (c->syncStatus.compare_exchange_strong(running, tcpConnection::kAsyncStopping) && workers_) {
        workers_->PutDeferred(c->key, ConnectionWork{c, {}, true});
      }
      break;
    }
    default:
      break;
  }
}

void TcpConnectionSniffer::setAsyncMode(tcpConnection& c) {
  // From now on the connection's packets go to its worker; the switch happens between two packets.
  c.syncStatus.store(tcpConnection::kAsyncRunning);
  activeAsyncConns_.fetch_add(1);
}

void TcpConnectionSniffer::processWork(ConnectionWork& w) {
  tcpConnection& c = *w.conn;
  if (c.syncStatus.load() == tcpConnection::kFinished) {
    // The connection failed earlier in this batch or a previous one: its later packets go with it.
    if (!w.stop) droppedAfterFailure_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (w.stop) {
    finishAsync(c);
    return;
  }
  std::string failure;
  try {
    (void)c.pushPacket(w.packet, reportIncompletePayload_, captureResponses_);
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  // Only this connection ends: the capture and the worker's other connections go on. The client's next
  // request makes a fresh record.
  log::Warn("Recovered from panic: ", device_, " ", failure);
  {
    std::lock_guard<std::mutex> g(runningSniffersMux);
    if (auto it = connections_.find(c.key); it != connections_.end() && it->second == w.conn) {
      retired_.push_back(eraseConnection(it));
      if (idleConnByUsage_) idleConnByUsage_->Remove(c.usageListNode);
    }
  }
  finishAsync(c);
}

void TcpConnectionSniffer::finishAsync(tcpConnection& c) {
  try {
    c.flushPending(reportIncompletePayload_);
    c.pushFIN(reportIncompletePayload_);
    c.handler->OnClear();
    c.processingResponse = false;
  } catch (...) {
    // The connection ends all the same.
  }
  c.handler.reset();
  c.request = {};
  c.response = {};
  activeAsyncConns_.fetch_sub(1);
  c.syncStatus.store(tcpConnection::kFinished);
}

std::optional<capture::Stat> TcpConnectionSniffer::FinalPacketStats() const {
  std::lock_guard<std::mutex> g(runningSniffersMux);
  return finalStats_;
}

Result<capture::Stat> TcpConnectionSniffer::GetPacketStats() {
  std::shared_ptr<capture::TcpPacketGenerator> h;
  {
    std::lock_guard<std::mutex> g(runningSniffersMux);
    auto& reg = RunningSniffers();
    auto it = reg.find(device_);
    if (it == reg.end() || it->second.get() != this || !handle_) return Error::Eof();
    h = handle_;
  }
  return h->GetStats();
}

void TcpConnectionSniffer::MetricAgentConninfoHint(const MetricAgentData& d) {
  const MetricAgentData copy = d;
  const std::string host = copy.Type == kAgentDataConninfo ? copy.Name : std::string();
  if (host.size() < 7) return;
  const KeyResult k = getTcpConnectionKey(host);
  if (k.key == 0) return;
  std::lock_guard<std::mutex> g(runningSniffersMux);
  auto& reg = RunningSniffers();
  const bool single = reg.size() == 1;
  for (auto& [name, s] : reg) {
    if (auto it = s->connections_.find(k.key); it != s->connections_.end() && it->second->handler) {
      it->second->setConninfo(copy);
      return;
    }
    if (single && !s->closing_ && s->idleConnByUsage_ && s->idleConnByUsage_->SpaceLeft() > 1) {
      if (k.ipv6 && !s->supportIPv6_) {
        log::Debug("MetricAgentConninfoHint discarded IPv6 connection: ", host);
        return;
      }
      auto conn = std::make_shared<tcpConnection>();
      conn->handler = s->handlerFactory_();
      conn->key = k.key;
      conn->setConninfo(copy);
      conn->usageListNode = s->idleConnByUsage_->PushFront(k.key);
      if (s->syncMode_ == kCapAsync) s->setAsyncMode(*conn);
      s->connections_[k.key] = conn;
      log::Debug("MetricAgentConninfoHint added unknown connection: ", host);
      return;
    }
  }
  if (single) {
    log::Debug("MetricAgentConninfoHint unknown connection and LRU full: ", host);
  } else {
    log::Debug("MetricAgentConninfoHint unknown connection and multiple sniffers: ", host);
  }
}

void nukeAllSniffers() {
  std::vector<std::shared_ptr<capture::TcpPacketGenerator>> handles;
  {
    std::lock_guard<std::mutex> g(runningSniffersMux);
    for (auto& [name, s] : RunningSniffers()) {
      if (s->handle_) handles.push_back(s->handle_);
    }
  }
  for (auto& h : handles) {
    try {
      h->BreakLoop();
    } catch (...) {
    }
  }
}

}  // namespace qm::tcp
