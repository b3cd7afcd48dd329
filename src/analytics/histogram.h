// A response-time histogram with logarithmic buckets, the shape of distribution a statement family, a user
// or a client is judged by.
//
// Buckets follow the exponential scheme of native histograms at schema 4: bucket k holds the values v with
// 2^((k-1)/16) < v <= 2^(k/16), so each bucket is 2^(1/16) - 1 = 4.4 % wider at its top than at its bottom.
// Values are microseconds. Bucket 0 ends at 1 µs, the last bucket (kMaxKey) at 2^27 µs = 134 s; smaller
// values are counted as underflow, larger ones as overflow (both also enter the count, sum, min and max).
//
// Memory: the counters are kept for one span of buckets, from the lowest to the highest bucket that holds a
// value, so an empty histogram holds none and a family whose times stay within one decade about 54. The
// bound is kMaxKey + 1 = 433 counters of 8 bytes, 3464 bytes, plus the object itself (at most 80 bytes), so
// 3544 bytes per histogram, however many values it takes.
//
// Two histograms merge by adding bucket counts (Merge): the histograms of two hosts add up to the one a
// single host would have had for all their values. Quantiles (Quantile) are read from the buckets and are
// within one bucket's width of the exact quantile.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace qm::analytics {

class Histogram {
 public:
  static constexpr int kSchema = 4;
  static constexpr int kBucketsPerOctave = 1 << kSchema;  // 16
  static constexpr int kMaxKey = 27 * kBucketsPerOctave;  // upper bound 2^27 µs, about 134 s
  static constexpr int kUnderflowKey = -1;                // values of at most 2^(-1/16) µs
  static constexpr int kOverflowKey = kMaxKey + 1;        // values above 2^27 µs

  // The bucket of a value (kUnderflowKey, 0..kMaxKey, kOverflowKey); zero, negative and NaN values are
  // underflow.
  static int KeyOf(double us);
  // The bounds of bucket k (0..kMaxKey): lower (exclusive) and upper (inclusive), in µs.
  static double LowerBound(int key);
  static double UpperBound(int key);

  void Record(double us);
  // The same for a value whose bucket is known: key must be KeyOf(us) and us not NaN. Callers that record
  // one value into several histograms look its bucket up once.
  void Record(double us, int key);
  void Merge(const Histogram& other);

  uint64_t Count() const { return count_; }
  double Sum() const { return sum_; }
  // The smallest and largest values recorded; 0 when empty.
  double Min() const { return count_ ? min_ : 0; }
  double Max() const { return count_ ? max_ : 0; }
  double Mean() const { return count_ ? sum_ / double(count_) : 0; }
  uint64_t Underflow() const { return underflow_; }
  uint64_t Overflow() const { return overflow_; }

  // The q-quantile (0 < q <= 1) in the nearest-rank sense: the value that the ceil(q * count)-th smallest
  // value lies beside. It is found in the bucket that holds that value and given as the bucket's geometric
  // middle, kept within [Min, Max] (so one value, or values all in one bucket's reach of the extremes,
  // come out exact). Underflow gives Min, overflow Max. 0 when empty.
  double Quantile(double q) const;

  // Each bucket with values, in increasing order: key and count (underflow and overflow not included).
  void ForEachBucket(const std::function<void(int key, uint64_t count)>& f) const;
  // Counters allocated for buckets (the memory in use is 8 bytes times this).
  size_t BucketsHeld() const { return counts_.capacity(); }

 private:
  void widen(int key);

  std::vector<uint64_t> counts_;  // buckets first_ .. first_ + size - 1
  int first_ = 0;
  uint64_t count_ = 0;
  uint64_t underflow_ = 0;
  uint64_t overflow_ = 0;
  double sum_ = 0;
  double min_ = 0;
  double max_ = 0;
};

}  // namespace qm::analytics
