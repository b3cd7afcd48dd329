// What the agent could not see, over all connections: one process-wide set of counters, added to by
// reassembly and the decoder on their degraded paths only, and read under the names below by the
// self-metrics (as running totals) and by qm-decode (the line at the end of an offline run).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

namespace qm {

struct BlindSpotCounters {
  // Reassembly.
  std::atomic<uint64_t> gaps{0};               // holes in a stream: bytes never captured were skipped over
  std::atomic<uint64_t> gapBytes{0};           // the bytes of those holes
  std::atomic<uint64_t> droppedOutOfOrder{0};  // held segments discarded with their stream
  // Decoder.
  std::atomic<uint64_t> malformedPackets{0};    // a packet whose shape did not fit where it came
  std::atomic<uint64_t> resynchronisations{0};  // the decoder dropped its place in a stream and found it again
  std::atomic<uint64_t> truncatedPackets{0};    // packets of which only the leading part was kept
  std::atomic<uint64_t> unmatchedResponses{0};  // server packets that answered no request seen
  std::atomic<uint64_t> unknownStatements{0};   // executions of prepared statements whose prepare was not seen
  // Connections that switched to TLS: nothing of them is decoded.
  std::atomic<uint64_t> encryptedConnections{0};
};

inline BlindSpotCounters& blindSpotCounters() {
  static BlindSpotCounters counters;
  return counters;
}

// Each counter under the name it is reported with, in reporting order.
struct NamedBlindSpotCounter {
  std::string_view name;
  std::atomic<uint64_t> BlindSpotCounters::*counter;
};
inline constexpr std::array<NamedBlindSpotCounter, 9> kBlindSpotCounterNames{{
    {"capture.gaps", &BlindSpotCounters::gaps},
    {"capture.gap_bytes", &BlindSpotCounters::gapBytes},
    {"capture.held_segments_dropped", &BlindSpotCounters::droppedOutOfOrder},
    {"decoder.malformed_packets", &BlindSpotCounters::malformedPackets},
    {"decoder.resynchronisations", &BlindSpotCounters::resynchronisations},
    {"decoder.truncated_packets", &BlindSpotCounters::truncatedPackets},
    {"decoder.unmatched_responses", &BlindSpotCounters::unmatchedResponses},
    {"decoder.unknown_statements", &BlindSpotCounters::unknownStatements},
    {"connections.encrypted", &BlindSpotCounters::encryptedConnections},
}};

}  // namespace qm
