// Metric records and whole-second time stamps: specimens collected into samples and flattened into
// observations for the aggregator, the rule that makes text safe as a metric-name component, and
// second-boundary helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qm::telemetry {

// Seconds since the Unix epoch, 32-bit; arithmetic wraps.
struct Ts {
  uint32_t v = 0;
  static Ts FromTime(std::chrono::system_clock::time_point t);
  static Ts FromUnixNanos(int64_t ns);
  static Ts Now();
  std::chrono::system_clock::time_point Time() const;
  Ts Add(uint32_t secs) const { return {v + secs}; }
  Ts Sub(uint32_t secs) const { return {v - secs}; }
  Ts Floor(uint32_t dur) const { return {v - v % dur}; }
  Ts Ceil(uint32_t dur) const { return v % dur == 0 ? *this : Ts{Floor(dur).v + dur}; }
  Ts Yesterday() const;
  Ts Tomorrow() const;
  Ts RandomlyWithin(uint32_t dur) const;
  Ts RandomlyWithin(uint32_t dur, uint32_t entropy) const;
  friend auto operator<=>(const Ts&, const Ts&) = default;
};

struct Specimen {
  std::string Name;
  double Value = 0;
  uint8_t Type = 0;  // 'c' count, 'd' running total, 'g' level, 't' duration in ns
  friend bool operator==(const Specimen&, const Specimen&) = default;
};

struct Observation {
  uint64_t Host = 0;
  std::string Name;
  double Value = 0;
  uint8_t Type = 0;
  Ts Timestamp;
  double Rate = 0;
};

struct SpecimenMatch {
  Specimen Match;
  std::string Substring;
};

struct Sample {
  uint64_t Host = 0;
  Ts Timestamp;
  std::map<std::string, Specimen> Points;

  void Add(Specimen sp) { Points[sp.Name] = std::move(sp); }
  bool Has(const std::string& n) const { return Points.contains(n); }
  Specimen Get(const std::string& n) const;
  size_t GetNumMetrics() const { return Points.size(); }
  std::vector<Observation> GetObservations() const;
  std::vector<SpecimenMatch> GetMatches(std::string_view pattern) const;
  bool Equal(const Sample& o) const;
};

// The safe metric-name component of arbitrary text; empty when nothing usable remains.
std::string ScrubMetricNameComponent(std::string_view n);

// The first multiple of interval (since the epoch) at or after now.
std::chrono::system_clock::time_point NextBoundary(std::chrono::system_clock::time_point now,
                                                   std::chrono::nanoseconds interval);

}  // namespace qm::telemetry
