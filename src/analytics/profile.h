// The response-time profile of a stream of query events: per statement family (action and query id) the
// distribution of the time to the last byte of the answer, calls, errors by code, warnings, rows, index
// flags, who ran it (users, databases, client hosts) and the text of its slowest execution; and the same
// distributions per verb, user, database and client host.
//
// Memory per family: one histogram (at most 3544 bytes), the digest, the slowest text (at most
// kSlowestTextBytes) and at most kMaxShares names in each of its three breakdowns; names beyond that are
// counted under kOtherName.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analytics/family_key.h"
#include "analytics/histogram.h"
#include "mysql/query_event.h"

namespace qm::analytics {

// A pointer remembered from the last lookup in a container of the object that holds it: a copy of the
// object starts without one, so that it never points into the original's container.
template <typename T>
struct LastFound {
  T* p = nullptr;
  LastFound() = default;
  LastFound(const LastFound&) {}
  LastFound& operator=(const LastFound&) {  // NOLINT(bugprone-unhandled-self-assignment): forgetting is right then too
    p = nullptr;
    return *this;
  }
};

// A map from names to counts of at most kMaxShares names (then kOtherName takes the rest).
class ShareCounter {
 public:
  static constexpr size_t kMaxShares = 64;
  static constexpr std::string_view kOtherName = "(other)";

  void Add(std::string_view name, uint64_t n = 1);
  // Names with their counts, the largest first (ties by name).
  std::vector<std::pair<std::string, uint64_t>> Sorted() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using Counts = std::unordered_map<std::string, uint64_t, Hash, std::equal_to<>>;
  Counts counts_;
  // The entry of the name counted last: a family is mostly run by one user from one database and client,
  // so most events find theirs without hashing the name (entries of an unordered_map stay where they are).
  LastFound<Counts::value_type> last_;
};

// The decade of a time in µs for a log10 chart: 0 for below 10 µs (and below 1 µs), 1 for 10 µs, ...,
// 7 for 10 s and more.
inline constexpr int kDecades = 8;
int DecadeOf(double us);

// What one event adds to the figures of each group it belongs to, worked out once per event.
struct ProfileSample {
  uint64_t completeUs = 0;   // time to the last byte, whole µs
  uint64_t firstByteUs = 0;  // time to the first byte, whole µs
  int key = 0;               // Histogram::KeyOf(completeUs)
  int decade = 0;            // DecadeOf(completeUs)
  bool error = false;
  uint32_t warnings = 0;
  uint64_t rowsSent = 0;
  uint64_t rowsAffected = 0;
  bool noIndex = false, noGoodIndex = false, slow = false;

  ProfileSample(const mysql::QueryEvent& e, uint64_t completeUs);
};

// The figures of one group of events: a family, or all events of a verb, user, database or client host.
struct ProfileStats {
  Histogram complete;                        // time to the last byte of the answer, µs
  std::array<uint64_t, kDecades> decades{};  // the same times counted exactly per decade (DecadeOf)
  uint64_t calls = 0;
  uint64_t totalUs = 0;      // the sum of the whole microseconds of each event's time to the last byte
  uint64_t firstByteUs = 0;  // the same for the time to the first byte
  uint64_t errors = 0;
  uint64_t warnings = 0;
  uint64_t rowsSent = 0;
  uint64_t rowsAffected = 0;
  uint64_t noIndex = 0;
  uint64_t noGoodIndex = 0;
  uint64_t slow = 0;

  void Add(const mysql::QueryEvent& e, uint64_t completeUs) { Add(ProfileSample(e, completeUs)); }
  void Add(const ProfileSample& s);
};

using StatsByName = std::map<std::string, ProfileStats, std::less<>>;

struct ProfileFamily {
  static constexpr size_t kSlowestTextBytes = 4096;

  uint64_t queryId = 0;
  std::string action, verb, digest;
  ProfileStats stats;
  std::map<uint16_t, uint64_t> errorCodes;
  ShareCounter users, databases, clients;
  uint64_t slowestUs = 0;
  std::string slowestText;  // at most kSlowestTextBytes
  bool slowestTextCut = false;
};

class Profile {
 public:
  // Takes one event (after its digest is finished). The event's text is asked for only when the event is
  // the slowest of its family so far.
  void Add(mysql::QueryEvent& e);

  // Families in no particular order.
  std::vector<const ProfileFamily*> Families() const;
  const ProfileStats& Totals() const { return totals_; }
  const StatsByName& Verbs() const { return verbs_.byName; }
  const StatsByName& Users() const { return users_.byName; }
  const StatsByName& Databases() const { return databases_.byName; }
  const StatsByName& Clients() const { return clients_.byName; }
  // Capture times of the first request and of the end of the last answer; 0 without events.
  std::chrono::nanoseconds First() const { return first_; }
  std::chrono::nanoseconds Last() const { return last_; }
  // Executions of prepared statements whose prepare was not seen.
  uint64_t UnknownPrepared() const { return unknownPrepared_; }

 private:
  using Key = FamilyKey;
  using KeyHash = FamilyKeyHash;
  struct Entry {
    ProfileFamily family;
    StatsByName::value_type* verb = nullptr;  // the verb in verbs_ of the family's last event
  };
  // A group of StatsByName with the one found last, for events that come in runs of the same user,
  // database or client host.
  struct Groups {
    StatsByName byName;
    LastFound<StatsByName::value_type> last;
    ProfileStats& Of(std::string_view name);
  };
  std::unordered_map<Key, Entry, KeyHash> families_;
  ProfileStats totals_;
  Groups verbs_, users_, databases_, clients_;
  std::chrono::nanoseconds first_{0}, last_{0};
  uint64_t unknownPrepared_ = 0;
};

// The client host of an origin: the address without its port ("[::1]:3306" gives "::1").
std::string_view ClientHost(std::string_view origin);

// A histogram's counts per decade (see DecadeOf), for histograms whose values are gone (merged ones): a
// bucket that straddles a power of ten counts in the decade of its geometric middle.
std::vector<uint64_t> DecadeCounts(const Histogram& h);

}  // namespace qm::analytics
