// The chain of filters that decides which statement executions get a full-text sample. Statements that
// fail, raise warnings, run long, are debugged or match the audit pattern are important and limited per
// minute; the others are sampled with a probability that grows with the time since their family was last
// seen. Each filter adds or removes flags of the result built so far.
#pragma once

#include <re2/re2.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "analytics/sketch.h"
#include "mysql/query_event.h"

namespace qm::analytics {

// Flags the filter chain computes for one event.
struct Result {
  static constexpr uint8_t kDrop = 0x01;
  static constexpr uint8_t kSample = 0x02;
  static constexpr uint8_t kImportant = 0x04;
  static constexpr uint8_t kAudit = 0x08;  // always set together with kImportant
  static constexpr uint8_t kRateLimited = 0x10;

  uint8_t v = 0;

  [[nodiscard]] bool Drop() const { return v & kDrop; }
  [[nodiscard]] bool Sample() const { return v & kSample; }
  [[nodiscard]] bool Important() const { return v & kImportant; }
  [[nodiscard]] bool Audit() const { return (v & (kAudit | kImportant)) == (kAudit | kImportant); }
  [[nodiscard]] bool RateLimited() const { return v & kRateLimited; }
  [[nodiscard]] Result With(uint8_t flags) const { return {static_cast<uint8_t>(v | flags)}; }
  [[nodiscard]] Result Without(uint8_t flags) const { return {static_cast<uint8_t>(v & ~flags)}; }
  [[nodiscard]] std::string String() const;
  friend bool operator==(Result, Result) = default;
};

using Event = mysql::QueryEvent;
using TimePoint = std::chrono::system_clock::time_point;

class Filter {
 public:
  virtual ~Filter() = default;
  virtual Result Check(TimePoint now, Event& ev, Result r) = 0;
};
using FilterPtr = std::shared_ptr<Filter>;

// What a constructor returns when its filter would do nothing; chains leave it out.
class DummyFilter : public Filter {
 public:
  Result Check(TimePoint, Event&, Result r) override { return r; }
};

// Only query and execute actions with a text are eligible; explain probes of the sibling agent are not.
class EligibleFilter : public Filter {
 public:
  Result Check(TimePoint now, Event& ev, Result r) override;
};

// Statements running longer than the threshold (seconds) are important.
class LongRunningFilter : public Filter {
 public:
  explicit LongRunningFilter(double thresholdSeconds) : threshold_(thresholdSeconds) {}
  Result Check(TimePoint now, Event& ev, Result r) override;

 private:
  double threshold_;
};

// Families whose text matched the audit pattern once are audited: important, at most one sample a second.
class AuditFilter : public Filter {
 public:
  // Fails with "Invalid audit pattern: " and the compiler's message.
  [[nodiscard]] static qm::Result<FilterPtr> New(const std::string& pattern);
  Result Check(TimePoint now, Event& ev, Result r) override;

 private:
  AuditFilter(Sketch sampled, std::unique_ptr<re2::RE2> pattern)
      : sampled_(std::move(sampled)), pattern_(std::move(pattern)) {}
  Sketch sampled_;
  std::unordered_map<uint64_t, bool> audited_;
  std::unique_ptr<re2::RE2> pattern_;
};

// Drops statements matching the blacklist, or not matching the whitelist.
class PatternFilter : public Filter {
 public:
  // Fails with "Invalid whitelist pattern: " or "Invalid blacklist pattern: " and the compiler's message;
  // a DummyFilter when both patterns are empty.
  [[nodiscard]] static qm::Result<FilterPtr> New(const std::string& whitelist, const std::string& blacklist);
  Result Check(TimePoint now, Event& ev, Result r) override;

 private:
  PatternFilter(std::unique_ptr<re2::RE2> w, std::unique_ptr<re2::RE2> b)
      : whitelist_(std::move(w)), blacklist_(std::move(b)) {}
  std::unique_ptr<re2::RE2> whitelist_, blacklist_;
};

// The debugged query ids are important.
class DebugQueriesFilter : public Filter {
 public:
  [[nodiscard]] static FilterPtr New(const std::map<uint64_t, bool>& debugQueries);
  Result Check(TimePoint now, Event& ev, Result r) override;

 private:
  explicit DebugQueriesFilter(std::unordered_map<uint64_t, bool> ids) : ids_(std::move(ids)) {}
  std::unordered_map<uint64_t, bool> ids_;
};

// A family last checked k seconds ago is sampled with probability k / sampleInterval.
class ProbabilityFilter : public Filter {
 public:
  // A DummyFilter unless sampleInterval >= 1 and sketchSize > 0; fails as the sketch does.
  [[nodiscard]] static qm::Result<FilterPtr> New(double sampleInterval, int64_t sketchSize);
  Result Check(TimePoint now, Event& ev, Result r) override;

 private:
  ProbabilityFilter(double interval, Sketch sketch) : sampleInterval_(interval), sketch_(std::move(sketch)) {}
  double sampleInterval_;
  Sketch sketch_;
  std::mt19937_64 random_;  // never seeded: the draws need only be uniform
  std::uniform_real_distribution<double> uniform_{0.0, 1.0};
};

// Statements that failed or raised warnings are important samples.
class ErrorFilter : public Filter {
 public:
  Result Check(TimePoint now, Event& ev, Result r) override;
};

// At most max important samples a minute (one per family), and apart from them at most max audit samples.
class LimitFilter : public Filter {
 public:
  [[nodiscard]] static qm::Result<FilterPtr> New(int64_t samplesPerMinute);
  Result Check(TimePoint now, Event& ev, Result r) override;

 private:
  LimitFilter(Sketch sampled, uint32_t max)
      : sampled_(std::move(sampled)), remaining_(max), auditedRemaining_(max), max_(max) {}
  Sketch sampled_;
  uint32_t last_ = 0;
  uint32_t remaining_, auditedRemaining_, max_;
};

class FilterChain {
 public:
  // Keeps the filters in order, leaving out absent ones and DummyFilters.
  explicit FilterChain(const std::vector<FilterPtr>& filters);
  // Runs the filters in order; stops at the first result with kDrop.
  Result Check(TimePoint now, Event& ev);
  [[nodiscard]] size_t Size() const { return filters_.size(); }

 private:
  std::vector<FilterPtr> filters_;
};

}  // namespace qm::analytics
