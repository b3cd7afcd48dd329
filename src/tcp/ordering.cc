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
    request.packets.clear();
  }
  if (!response.packets.empty()) {
    if (response.packets.size() > 1 && !response.packets[0].Payload.empty()) {
      const auto ts = response.packets.back().Timestamp();
      TcpReader r(response);
      (void)handler->OnResponse(ts, r);
      processingResponse = true;
    }
    response.packets.clear();
  }
}

bool tcpConnection::pushPacket(capture::TcpPacket& packet, bool reportIncompletePayload, bool /*captureResponses*/) {
  bool looksBulk = false;
  TcpStream& st = packet.IsRequest ? request : response;
  TcpStream& other = packet.IsRequest ? response : request;
  size_t i = 0;

  if (other.packets.empty() && st.lastAck == packet.AckSeq && !(packet.IsRequest && processingResponse)) {
    // The same exchange continues in the same direction.
    const size_t cnt = st.packets.size();
    const int64_t limit = streamLengthLimit.load(std::memory_order_relaxed);
    if (cnt == 0) {
      if (packet.Seq == st.lastSeq && st.lastSeq != 0) return false;  // repeats data already handed over
      st.lastSeq = packet.Seq;
      i = 0;
    } else if (limit != 0 && static_cast<int64_t>(cnt) >= limit) {
      // Overload: release what is queued at once and discard the rest of the exchange.
      if (!st.packets[0].Payload.empty()) {
        for (auto& q : st.packets) q.DropPayload();
      }
      return false;
    } else if (st.packets.back().Seq < packet.Seq) {
      st.lastSeq = packet.Seq;
      i = cnt;
    } else {
      auto it = std::lower_bound(st.packets.begin(), st.packets.end(), packet.Seq,
                                 [](const capture::TcpPacket& q, uint32_t seq) { return q.Seq < seq; });
      i = static_cast<size_t>(it - st.packets.begin());
      if (st.packets[i].Seq == packet.Seq) return false;  // duplicate
      if (i == 0) {
        // Before everything queued: hand the queue over and restart the handler.
        pushFIN(reportIncompletePayload);
        handler->OnClear();
        processingResponse = false;
        other.packets.clear();
        nextSequenceNumber = 0;
      }
    }
  } else {
    // A new exchange: the direction changed, a new acknowledgement, or a request during a response.
    const bool ownHeld = !st.packets.empty();
    if (!request.packets.empty() || !response.packets.empty()) {
      pushFIN(reportIncompletePayload);
      if (packet.IsRequest) {
        handler->OnReset();
        processingResponse = false;
        nextSequenceNumber = 0;
      } else if (ownHeld || processingResponse) {
        handler->OnReset();
        processingResponse = false;
      }
    } else if (packet.IsRequest || processingResponse) {
      handler->OnReset();
      processingResponse = false;
    }
    other.packets.clear();
    st.lastAck = packet.AckSeq;
    st.lastSeq = packet.Seq;
    i = 0;
    if (std::unique_ptr<MetricAgentData> hint = takeConninfo()) handler->OnConninfo(*hint);
  }

  if (packet.Has(capture::kFlagSYN)) {
    pushFIN(reportIncompletePayload);
    handler->OnClear();
    processingResponse = false;
    if (packet.IsRequest) nextSequenceNumber = packet.Seq + 1;
    return false;
  }

  // Queues the packet at i; the handler sees the stream at once only when the packet comes first. A packet
  // that stays queued gets its own copy of the payload (the capture buffer is reused).
  auto queue = [&]() -> bool {
    st.packets.insert(st.packets.begin() + static_cast<ptrdiff_t>(i), packet);
    if (i == 0) {
      TcpReader r(st);
      const bool used =
          packet.IsRequest ? handler->OnRequest(packet.Timestamp(), r) : handler->OnResponse(packet.Timestamp(), r);
      if (used) {
        st.packets.clear();
        return false;
      }
    }
    if (i < st.packets.size()) st.packets[i].Save();
    return true;
  };

  if (packet.IsRequest) {
    looksBulk = queue();
    response.packets.clear();
    processingResponse = false;
    const uint32_t end = packet.Seq + static_cast<uint32_t>(packet.Payload.size());
    if (end > packet.Seq) {
      nextSequenceNumber = std::max(nextSequenceNumber, end);
    } else {
      nextSequenceNumber = end;
    }
    return looksBulk;
  }

  if (nextSequenceNumber != packet.AckSeq) return false;  // answers no request seen
  looksBulk = queue();
  request.packets.clear();
  processingResponse = true;
  return looksBulk;
}

}  // namespace qm::tcp
