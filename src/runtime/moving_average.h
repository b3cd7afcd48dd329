// Exponentially weighted moving averages. The supervised runner measures a task's failure rate with one:
// the average of the reciprocal intervals between consecutive failures.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace qm {

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double value) = 0;
  virtual void Set(double value) = 0;
  virtual double Value() const = 0;
};

// Fixed age of 30 samples; the first sample added to a zero average becomes its value.
class SimpleEWMA final : public MovingAverage {
 public:
  static constexpr double kDecay = 2.0 / (30.0 + 1.0);
  void Add(double value) override;
  void Set(double value) override { value_ = value; }
  double Value() const override { return value_; }

 private:
  double value_ = 0;
};

// Any age. The first 10 samples only warm it up (their mean becomes the start value when the eleventh
// arrives, which itself is not added); until then it reports 0.
class VariableEWMA final : public MovingAverage {
 public:
  static constexpr uint8_t kWarmupSamples = 10;
  explicit VariableEWMA(double decay) : decay_(decay) {}
  void Add(double value) override;
  void Set(double value) override;
  double Value() const override { return count_ <= kWarmupSamples ? 0 : value_; }

 private:
  double decay_;
  double value_ = 0;
  uint8_t count_ = 0;
};

// No age, or an age of exactly 30 samples: a SimpleEWMA; any other age: a VariableEWMA with decay
// 2/(age+1).
std::unique_ptr<MovingAverage> NewMovingAverage(std::optional<double> age = std::nullopt);

}  // namespace qm
