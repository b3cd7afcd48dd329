// Packet ordering for one connection: which exchange a packet belongs to, when the handler sees bytes, and
// what is kept. A MySQL conversation alternates request and response; a new exchange is recognised from the
// acknowledgement numbers and the direction of travel.
#include <algorithm>

#include "tcp/sniffer.h"

namespace qm::tcp {

std::atomic<int64_t> streamLengthLimit{400};

tcpConnection::~tcpConnection() { delete conninfo.exchange(nullptr); }

void tcpConnection::setConninfo(const MetricAgentData& d) { delete conninfo.exchange(new MetricAgentData(d)); }

std::unique_ptr<MetricAgentData> tcpConnection::takeConninfo() {
  return std::unique_ptr<MetricAgentData>(conninfo.exchange(nullptr));
}

void tcpConnection::pushFIN(bool /*reportIncompletePayload*/) {
  // A stream holding one packet is not offered again: it was offered when it arrived.
  if (!request.packets.empty()) {
    if (request.packets.size() > 1 && !request.packets[0].Payload.empty()) {
      const auto ts = request.packets.back().Timestamp();
      TcpReader r(request);
      (void)handler->OnRequest(ts, r);
      processingResponse = false;
    }
    ReleasePackets(request.packets);
  }
  if (!response.packets.empty()) {
    if (response.packets.size() > 1 && !response.packets[0].Payload.empty()) {
      const auto ts = response.packets.back().Timestamp();
      TcpReader r(response);
      (void)handler->OnResponse(ts, r);
      processingResponse = true;
    }
    ReleasePackets(response.packets);
  }
}

namespace {
GapObserver gGapObserver;
}  // namespace

void SetGapObserver(GapObserver observer) { gGapObserver = std::move(observer); }

namespace {

// Held segments per direction when the stream has no packet limit.
constexpr size_t kMaxPendingWithoutLimit = 4096;

size_t MaxPending() {
  const int64_t limit = streamLengthLimit.load(std::memory_order_relaxed);
  return limit > 0 ? static_cast<size_t>(limit) : kMaxPendingWithoutLimit;
}

// Drops the first n bytes of the segment (bytes the stream already has).
void TrimHead(capture::TcpPacket& p, uint32_t n) {
  p.Payload = p.Payload.subspan(n);
  p.Seq += n;
}

}  // namespace

// Reassembly: only new bytes, in sequence order, reach the exchange logic. Bytes before the stream's
// next expected sequence number are trimmed (retransmissions, overlaps, keep-alive probes carrying one old
// byte); a segment ahead of it is held until the hole is filled, until the peer acknowledges bytes that
// were never captured (a gap), or until too many are held.
bool tcpConnection::pushPacket(capture::TcpPacket& packet, bool reportIncompletePayload, bool /*captureResponses*/) {
  TcpStream& st = packet.IsRequest ? request : response;
  TcpStream& other = packet.IsRequest ? response : request;
  bool looksBulk = false;

  // The peer acknowledges bytes of the other direction that were never seen: they were lost to the capture
  // (a byte the receiver has acknowledged is never sent again), so the held segments after them go on.
  if (!other.pending.empty() && packet.Has(capture::kFlagACK) && SeqAfter(packet.AckSeq, other.nextSeq)) {
    looksBulk |= skipGap(other, reportIncompletePayload);
  }

  // Before any byte of the other direction is seen (a connection picked up in the middle), this segment's
  // acknowledgement tells where that direction's bytes go on: a later segment that arrives first is held.
  if (!other.seqKnown && packet.Has(capture::kFlagACK)) {
    other.seqKnown = true;
    other.nextSeq = packet.AckSeq;
  }

  if (packet.Has(capture::kFlagSYN)) {
    st.seqKnown = true;
    st.finSeen = false;
    st.nextSeq = packet.Seq + 1;
    droppedOutOfOrder(st);
    return deliver(packet, reportIncompletePayload) || looksBulk;
  }
  if (packet.Has(capture::kFlagFIN)) st.finSeen = true;
  if (packet.Payload.empty()) return looksBulk;
  if (!st.seqKnown) {  // picked up in the middle: the first segment seen starts the stream
    st.seqKnown = true;
    st.nextSeq = packet.Seq;
  }
  const uint32_t end = packet.Seq + static_cast<uint32_t>(packet.Payload.size());
  if (!SeqAfter(end, st.nextSeq)) return looksBulk;  // nothing new
  if (SeqAfter(packet.Seq, st.nextSeq)) return holdOutOfOrder(st, packet, reportIncompletePayload) || looksBulk;
  if (packet.Seq != st.nextSeq) TrimHead(packet, st.nextSeq - packet.Seq);
  st.nextSeq = end;
  looksBulk |= deliver(packet, reportIncompletePayload);
  if (!st.pending.empty()) looksBulk |= drainPending(st, reportIncompletePayload);
  return looksBulk;
}

void tcpConnection::droppedOutOfOrder(TcpStream& st) {
  if (st.pending.empty()) return;
  blindSpotCounters().droppedOutOfOrder.fetch_add(st.pending.size(), std::memory_order_relaxed);
  ReleasePackets(st.pending);
}

bool tcpConnection::holdOutOfOrder(TcpStream& st, const capture::TcpPacket& packet, bool reportIncompletePayload) {
  const uint32_t base = st.nextSeq;
  auto it = std::lower_bound(st.pending.begin(), st.pending.end(), packet.Seq,
                             [base](const capture::TcpPacket& q, uint32_t seq) { return q.Seq - base < seq - base; });
  if (it != st.pending.end() && it->Seq == packet.Seq) {
    if (it->Payload.size() >= packet.Payload.size()) return false;  // the same segment again
    *it = packet;                                                   // a longer resend replaces the shorter one
    it->Save();
    return true;
  }
  it = st.pending.insert(it, packet);
  it->Save();
  // Bounded like the stream itself: when too much waits, the missing bytes are taken as lost.
  if (st.pending.size() > MaxPending()) (void)skipGap(st, reportIncompletePayload);
  return true;
}

bool tcpConnection::skipGap(TcpStream& st, bool reportIncompletePayload) {
  if (st.pending.empty()) return false;
  const uint32_t missing = st.pending.front().Seq - st.nextSeq;
  blindSpotCounters().gaps.fetch_add(1, std::memory_order_relaxed);
  blindSpotCounters().gapBytes.fetch_add(missing, std::memory_order_relaxed);
  if (gGapObserver) gGapObserver(st.pending.front(), missing);
  st.notHanded += missing;
  st.nextSeq = st.pending.front().Seq;
  return drainPending(st, reportIncompletePayload);
}

bool tcpConnection::drainPending(TcpStream& st, bool reportIncompletePayload) {
  bool looksBulk = false;
  while (!st.pending.empty() && !SeqAfter(st.pending.front().Seq, st.nextSeq)) {
    capture::TcpPacket p = std::move(st.pending.front());
    st.pending.erase(st.pending.begin());
    const uint32_t end = p.Seq + static_cast<uint32_t>(p.Payload.size());
    if (!SeqAfter(end, st.nextSeq)) continue;  // nothing new
    if (p.Seq != st.nextSeq) TrimHead(p, st.nextSeq - p.Seq);
    st.nextSeq = end;
    looksBulk |= deliver(p, reportIncompletePayload);
  }
  if (st.pending.empty()) ReleasePackets(st.pending);
  return looksBulk;
}

void tcpConnection::flushPending(bool reportIncompletePayload) {
  while (!request.pending.empty()) (void)skipGap(request, reportIncompletePayload);
  while (!response.pending.empty()) (void)skipGap(response, reportIncompletePayload);
}

bool tcpConnection::deliver(capture::TcpPacket& packet, bool reportIncompletePayload) {
  bool looksBulk = false;
  TcpStream& st = packet.IsRequest ? request : response;
  TcpStream& other = packet.IsRequest ? response : request;

  if (other.packets.empty() && st.lastAck == packet.AckSeq && !(packet.IsRequest && processingResponse)) {
    // The same exchange continues in the same direction. Reassembly hands over bytes in order, so the
    // segment goes at the end of the queue.
    const size_t cnt = st.packets.size();
    const int64_t limit = streamLengthLimit.load(std::memory_order_relaxed);
    if (cnt != 0 && limit != 0 && static_cast<int64_t>(cnt) >= limit) {
      // Overload: release what is queued at once and discard the rest of the exchange.
      if (!st.packets[0].Payload.empty()) {
        for (auto& q : st.packets) {
          st.notHanded += static_cast<uint32_t>(q.Payload.size());
          q.DropPayload();
        }
      }
      st.notHanded += static_cast<uint32_t>(packet.Payload.size());
      return false;
    }
    st.lastSeq = packet.Seq;
  } else {
    // A new exchange: the direction changed, a new acknowledgement, or a request during a response.
    if (!request.packets.empty() || !response.packets.empty()) {
      pushFIN(reportIncompletePayload);
      if (packet.IsRequest) nextSequenceNumber = 0;
    }
    processingResponse = false;
    ReleasePackets(other.packets);
    st.lastAck = packet.AckSeq;
    st.lastSeq = packet.Seq;
    if (std::unique_ptr<MetricAgentData> hint = takeConninfo()) handler->OnConninfo(*hint);
  }

  if (packet.Has(capture::kFlagSYN)) {
    pushFIN(reportIncompletePayload);
    request.RestartHandOver();
    response.RestartHandOver();
    handler->OnClear();
    processingResponse = false;
    if (packet.IsRequest) {
      nextSequenceNumber = packet.Seq + 1;
      requestSeen = true;
      answeredFloor = packet.Seq;
    }
    return false;
  }

  // Queues the packet; the handler sees the stream at once only when the packet comes first. A packet
  // that stays queued gets its own copy of the payload (the capture buffer is reused).
  auto queue = [&]() -> bool {
    packet.Skip = st.handedOver ? st.notHanded : 0;
    st.handedOver = true;
    st.notHanded = 0;
    st.packets.push_back(packet);
    if (st.packets.size() == 1) {
      TcpReader r(st);
      const bool used =
          packet.IsRequest ? handler->OnRequest(packet.Timestamp(), r) : handler->OnResponse(packet.Timestamp(), r);
      if (used) {
        ReleasePackets(st.packets);
        return false;
      }
    }
    st.packets.back().Save();
    return true;
  };

  if (packet.IsRequest) {
    if (!requestSeen) {
      requestSeen = true;
      answeredFloor = packet.Seq;
    }
    looksBulk = queue();
    ReleasePackets(response.packets);
    processingResponse = false;
    // In-order bytes only arrive here, so the request data seen ends where this segment ends.
    nextSequenceNumber = packet.Seq + static_cast<uint32_t>(packet.Payload.size());
    return looksBulk;
  }

  // A response acknowledges request data seen (plus the client's FIN once the client has closed). With
  // pipelined requests the server may answer the first before it has received the next, so any request
  // byte seen counts, not only the last; the decoder matches answers to requests in order.
  const uint32_t lastRequestByte = nextSequenceNumber + (request.finSeen ? 1 : 0);
  const bool answers =
      requestSeen && SeqAfter(packet.AckSeq, answeredFloor) && !SeqAfter(packet.AckSeq, lastRequestByte);
  if (!answers) {  // answers no request seen
    st.notHanded += static_cast<uint32_t>(packet.Payload.size());
    return false;
  }
  answeredFloor = packet.AckSeq - 1;
  looksBulk = queue();
  ReleasePackets(request.packets);
  processingResponse = true;
  return looksBulk;
}

}  // namespace qm::tcp
