#include "mysql/framing.h"

#include <algorithm>

#include "mysql/capabilities.h"
#include "runtime/blind_spots.h"

namespace qm::mysql {

void PacketFramer::beginPhysical(std::chrono::nanoseconds ts) {
  const uint32_t len = Le24At(hdr_);
  if (!continuing_) {
    start_ = ts;
    seq_ = hdr_[3];
    logicalLen_ = 0;
    truncated_ = false;
    buf_.clear();
    buf_.resize(4);
  }
  lastSeq_ = hdr_[3];
  physLen_ = len;
  need_ = len;
  inPacket_ = true;
}

void PacketFramer::keepBytes(std::span<const uint8_t> b) {
  logicalLen_ += b.size();
  const size_t kept = buf_.size() - 4;
  const size_t room = kept < keep_ ? keep_ - kept : 0;
  const size_t n = std::min(room, b.size());
  buf_.insert(buf_.end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(n));
  if (n < b.size() && !truncated_) {
    truncated_ = true;
    blindSpotCounters().truncatedPackets.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace qm::mysql
