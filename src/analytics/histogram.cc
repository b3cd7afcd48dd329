#include "analytics/histogram.h"

#include <algorithm>
#include <array>
#include <bit>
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

constexpr uint64_t kMantissaMask = (uint64_t(1) << 52) - 1;

int FloorDiv(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

static_assert(sizeof(Histogram) <= 80, "the memory bound in the header counts this size");

namespace {

// The same bounds as mantissa bits: bound i of an octave is 2^(i/16) in [1, 2), and a value's bucket within
// its octave is the number of bounds below its mantissa. Comparing the raw bits of the IEEE 754 mantissa
// orders exactly as comparing the doubles (same exponent), so a value lands where the search among the
// doubles of Bounds() puts it, without frexp or a search per value.
struct MantissaBounds {
  static constexpr int kCellBits = 6;  // cells of 1/64 of an octave: narrower than a bucket (2^(1/16) - 1)
  std::array<uint64_t, Histogram::kBucketsPerOctave> bits{};
  std::array<uint8_t, 1 << kCellBits> firstAbove{};  // per cell: the bounds below the cell's lowest mantissa
};

const MantissaBounds& Mantissas() {
  static const MantissaBounds m = [] {
    MantissaBounds out;
    for (int i = 0; i < Histogram::kBucketsPerOctave; i++) {
      out.bits[size_t(i)] = std::bit_cast<uint64_t>(Bounds()[size_t(i)] * 2) & kMantissaMask;
    }
    for (size_t c = 0; c < out.firstAbove.size(); c++) {
      const uint64_t low = uint64_t(c) << (52 - MantissaBounds::kCellBits);
      uint8_t n = 0;
      while (n < Histogram::kBucketsPerOctave && out.bits[n] < low) n++;
      out.firstAbove[c] = n;
    }
    return out;
  }();
  return m;
}

}  // namespace

int Histogram::KeyOf(double us) {
  if (!(us > 0)) return kUnderflowKey;
  const uint64_t bits = std::bit_cast<uint64_t>(us);
  const int biased = static_cast<int>(bits >> 52);  // the sign is clear: us > 0
  if (biased == 0x7FF) return kOverflowKey;         // infinity
  if (biased == 0) return kUnderflowKey;            // subnormal: far below the lowest bucket
  const uint64_t mantissa = bits & kMantissaMask;
  const MantissaBounds& m = Mantissas();
  // At most one bound lies within a cell, so one step past the cell's first count finds the place.
  int idx = m.firstAbove[mantissa >> (52 - MantissaBounds::kCellBits)];
  while (idx < kBucketsPerOctave && m.bits[size_t(idx)] < mantissa) idx++;
  // us = 1.mantissa * 2^(biased - 1023) = frac * 2^exp with frac in [0.5, 1) and exp = biased - 1022.
  const int key = idx + (biased - 1023) * kBucketsPerOctave;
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
  if (key >= first_ && key <= last) return;
  // Growing by doubling, but never past the bound: the span cannot hold more than every bucket.
  const size_t want = counts_.size() + size_t(key < first_ ? first_ - key : key - last);
  if (want > counts_.capacity()) {
    counts_.reserve(std::min<size_t>(std::max(want, counts_.capacity() * 2), size_t(kMaxKey) + 1));
  }
  if (key < first_) {
    counts_.insert(counts_.begin(), size_t(first_ - key), 0);
    first_ = key;
  } else if (key > last) {
    counts_.resize(counts_.size() + size_t(key - last), 0);
  }
}

void Histogram::Record(double us) {
  if (std::isnan(us)) us = 0;
  Record(us, KeyOf(us));
}

void Histogram::Record(double us, int key) {
  if (count_ == 0) {
    min_ = max_ = us;
  } else {
    min_ = std::min(min_, us);
    max_ = std::max(max_, us);
  }
  count_++;
  sum_ += us;
  if (key == kUnderflowKey) {
    underflow_++;
  } else if (key == kOverflowKey) {
    overflow_++;
  } else {
    const size_t at = size_t(key - first_);
    if (key < first_ || at >= counts_.size()) {
      widen(key);
      counts_[size_t(key - first_)]++;
    } else {
      counts_[at]++;
    }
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
