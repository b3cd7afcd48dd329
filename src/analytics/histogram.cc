#include "analytics/histogram.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace qm::analytics {

namespace {

// The upper bounds of the 16 buckets of one octave as fractions in [0.5, 1): 2^(i/16 - 1). A value's
// mantissa (frexp) is looked up among them, so that a value on a bound lands in the bucket below it
// whatever the rounding of a logarithm would have said.
const std::array<double, Histogram::kBucketsPerOctave>& Bounds() {
  static const std::array<double, Histogram::kBucketsPerOctave> b = [] {
    std::array<double, Histogram::kBucketsPerOctave> out{};
    for (int i = 0; i < Histogram::kBucketsPerOctave; i++)
      out[i] = std::exp2(double(i) / Histogram::kBucketsPerOctave - 1);
    return out;
  }();
  return b;
}

int FloorDiv(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

static_assert(sizeof(Histogram) <= 80, "the memory bound in the header counts this size");

int Histogram::KeyOf(double us) {
  if (!(us > 0)) return kUnderflowKey;
  if (std::isinf(us)) return kOverflowKey;
  int exp = 0;
  const double frac = std::frexp(us, &exp);
  const auto& b = Bounds();
  const int idx = static_cast<int>(std::lower_bound(b.begin(), b.end(), frac) - b.begin());
  const int key = idx + (exp - 1) * kBucketsPerOctave;
  if (key < 0) return kUnderflowKey;
  if (key > kMaxKey) return kOverflowKey;
  return key;
}

double Histogram::UpperBound(int key) {
  const int q = FloorDiv(key, kBucketsPerOctave);
  const int r = key - q * kBucketsPerOctave;
  return std::ldexp(Bounds()[r], q + 1);
}

double Histogram::LowerBound(int key) { return UpperBound(key - 1); }

void Histogram::widen(int key) {
  if (counts_.empty()) {
    counts_.assign(1, 0);
    first_ = key;
    return;
  }
  const int last = first_ + static_cast<int>(counts_.size()) - 1;
  if (key < first_) {
    counts_.insert(counts_.begin(), size_t(first_ - key), 0);
    first_ = key;
  } else if (key > last) {
    counts_.resize(counts_.size() + size_t(key - last), 0);
  }
}

void Histogram::Record(double us) {
  if (std::isnan(us)) us = 0;
  if (count_ == 0) {
    min_ = max_ = us;
  } else {
    min_ = std::min(min_, us);
    max_ = std::max(max_, us);
  }
  count_++;
  sum_ += us;
  const int key = KeyOf(us);
  if (key == kUnderflowKey) {
    underflow_++;
  } else if (key == kOverflowKey) {
    overflow_++;
  } else {
    widen(key);
    counts_[size_t(key - first_)]++;
  }
}

void Histogram::Merge(const Histogram& o) {
  if (o.count_ == 0) return;
  if (count_ == 0) {
    min_ = o.min_;
    max_ = o.max_;
  } else {
    min_ = std::min(min_, o.min_);
    max_ = std::max(max_, o.max_);
  }
  count_ += o.count_;
  sum_ += o.sum_;
  underflow_ += o.underflow_;
  overflow_ += o.overflow_;
  if (o.counts_.empty()) return;
  widen(o.first_);
  widen(o.first_ + static_cast<int>(o.counts_.size()) - 1);
  for (size_t i = 0; i < o.counts_.size(); i++) counts_[size_t(o.first_ - first_) + i] += o.counts_[i];
}

double Histogram::Quantile(double q) const {
  if (count_ == 0) return 0;
  // ceil(q * n), with a little room so that 0.999 * 1000 is 999 and not 1000.
  uint64_t rank = static_cast<uint64_t>(std::ceil(q * double(count_) - 1e-9));
  rank = std::clamp<uint64_t>(rank, 1, count_);
  uint64_t seen = underflow_;
  if (rank <= seen) return Min();
  for (size_t i = 0; i < counts_.size(); i++) {
    seen += counts_[i];
    if (rank <= seen) {
      const int key = first_ + static_cast<int>(i);
      const double mid = std::sqrt(LowerBound(key) * UpperBound(key));
      return std::clamp(mid, min_, max_);
    }
  }
  return Max();
}

void Histogram::ForEachBucket(const std::function<void(int, uint64_t)>& f) const {
  for (size_t i = 0; i < counts_.size(); i++) {
    if (counts_[i]) f(first_ + static_cast<int>(i), counts_[i]);
  }
}

}  // namespace qm::analytics
