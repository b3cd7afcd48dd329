/*
 * Running averages behind one interface; the age given to NewMovingAverage selects the
 * implementation.
 */
#include "runtime/moving_average.h"

namespace qm {

void SimpleEWMA::Add(double value) {
  if (value_ == 0) {
    value_ = value;
  } else {
    value_ = value * kDecay + value_ * (1 - kDecay);
  }
}

void VariableEWMA::Add(double value) {
  // During warm-up value_ is a sum: ten samples of 4 make 40, which the eleventh call divides to
  // 4.
  if (count_ < kWarmupSamples) {
    count_++;
    value_ += value;
  } else if (count_ == kWarmupSamples) {
    value_ = value_ / kWarmupSamples;
    count_++;
  } else {
    value_ = value_ * (1 - decay_) + value * decay_;
  }
}

void VariableEWMA::Set(double value) {
  value_ = value;
  // Ends the warm-up, else Value would report 0 and later samples be summed onto the set value.
  if (count_ <= kWarmupSamples) count_ = kWarmupSamples + 1;
}

std::unique_ptr<MovingAverage> NewMovingAverage(std::optional<double> age) {
  if (!age || *age == 30) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(2 / (*age + 1));
}

}  // namespace qm
