// The figures of qm-decode top: the response-time profile of each second of traffic, kept for the last
// window of seconds and added up since the start, and the table and details that the screen and the batch
// report show of them.
//
// Events go into the open second (one analytics::Profile); when the view's clock passes the end of that
// second it is closed: it joins the window (the last kWindowSeconds closed seconds) and is merged into the
// totals since the start. The window is merged only when a view is asked for, so an event costs one
// profile entry, as in the profile report.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "analytics/family_key.h"
#include "analytics/profile.h"

namespace qm::decode::top {

inline constexpr size_t kWindowSeconds = 10;

// What the capture saw in one second (or up to its end): "-1" where a figure is not known (a capture file
// has no kernel statistics).
struct Health {
  int64_t packets = -1;  // frames captured in the second
  int64_t dropped = -1;  // dropped by the kernel or the interface in the second
  uint64_t openConnections = 0;
  uint64_t encryptedConnections = 0;  // since the start
  uint64_t blindSpots = 0;            // since the start: gaps, unreadable packets, unknown statements...
};

enum class SortKey { kLoad, kCalls, kP99, kErrors };
const char* SortName(SortKey k);

// The figures of one family over a span of seconds.
struct Family {
  analytics::FamilyKey key;
  analytics::ProfileFamily figures;
};

// A view: the families of a span (the window or since the start), sorted, with the span's totals.
struct View {
  double seconds = 0;  // the span's length: closed seconds in it
  bool sinceStart = false;
  analytics::ProfileStats totals;
  uint64_t unknownPrepared = 0;
  std::vector<const Family*> families;  // sorted, heaviest first
  std::unordered_map<analytics::FamilyKey, Family, analytics::FamilyKeyHash> store;
};

class Model {
 public:
  // Takes an event (its digest finished) into the open second.
  void Add(mysql::QueryEvent& e);
  // Closes the open second, with what the capture saw in it, and opens the next.
  void CloseSecond(const Health& h);
  // Closes n seconds without events at once: the window ends up empty, the totals count the time.
  void CloseEmptySeconds(uint64_t n, const Health& h);

  // Closed seconds since the start.
  uint64_t SecondsClosed() const { return closed_; }
  // The last closed second: its totals and capture health (zeros before the first).
  const analytics::ProfileStats& LastSecond() const;
  const Health& LastHealth() const { return lastHealth_; }
  const analytics::ProfileStats& TotalsSinceStart() const { return sinceStart_.totals; }

  // The families of the window or since the start, sorted by key.
  std::unique_ptr<View> Snapshot(bool sinceStart, SortKey by) const;

 private:
  std::unique_ptr<analytics::Profile> open_ = std::make_unique<analytics::Profile>();
  std::deque<std::unique_ptr<analytics::Profile>> window_;  // oldest first, at most kWindowSeconds
  View sinceStart_;  // families merged from every closed second (families unsorted)
  uint64_t closed_ = 0;
  Health lastHealth_;
};

// Adds the figures of b to a, as if a had taken b's events too.
void MergeStats(analytics::ProfileStats& a, const analytics::ProfileStats& b);
void MergeFamily(analytics::ProfileFamily& a, const analytics::ProfileFamily& b);

}  // namespace qm::decode::top
