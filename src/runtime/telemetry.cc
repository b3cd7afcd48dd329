/*
 * Works on whole-second stamps, named metric values and the names themselves. Stamps are plain
 * 32-bit numbers, so day and window starts come from remainders. A sample keeps its specimens in a
 * map ordered by name, which fixes the order of the observations and matches it yields. Name
 * scrubbing and the next boundary are free functions that depend on no sample.
 */
#include "runtime/telemetry.h"

#include <openssl/evp.h>

namespace qm::telemetry {

Ts Ts::FromTime(std::chrono::system_clock::time_point t) {
  return {static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count())};
}
Ts Ts::FromUnixNanos(int64_t ns) { return {static_cast<uint32_t>(ns / 1000000000)}; }
Ts Ts::Now() { return FromTime(std::chrono::system_clock::now()); }
std::chrono::system_clock::time_point Ts::Time() const {
  return std::chrono::system_clock::time_point(std::chrono::seconds(v));
}
// Start of the previous UTC day: 200000 lies in day 2, less a day is 113600, and dropping the
// remainder 27200 gives 86400.
Ts Ts::Yesterday() const {
  const uint32_t u = v - 86400;
  return {u - u % 86400};
}
Ts Ts::Tomorrow() const {
  const uint32_t u = v + 86400;
  return {u - u % 86400};
}

Ts Ts::RandomlyWithin(uint32_t dur) const { return RandomlyWithin(dur, 0); }

// Repeatable rather than random: the same window and entropy give the same second, at or after the
// window's start and before its end. MD5 serves only to spread neighbouring keys. dur is a divisor
// and must not be zero.
Ts Ts::RandomlyWithin(uint32_t dur, uint32_t entropy) const {
  const Ts s = Floor(dur);
  const uint32_t key = s.v + entropy;
  // A fixed byte order keeps the result the same on every machine.
  const unsigned char k[4] = {static_cast<unsigned char>(key >> 24), static_cast<unsigned char>(key >> 16),
                              static_cast<unsigned char>(key >> 8), static_cast<unsigned char>(key)};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(k, 4, md, &n, EVP_md5(), nullptr);
  const uint32_t r = (uint32_t(md[0]) << 24) | (uint32_t(md[1]) << 16) | (uint32_t(md[2]) << 8) | md[3];
  return {s.v + r % dur};
}

Specimen Sample::Get(const std::string& n) const {
  auto it = Points.find(n);
  return it == Points.end() ? Specimen{} : it->second;
}

std::vector<Observation> Sample::GetObservations() const {
  std::vector<Observation> out;
  out.reserve(Points.size());
  for (const auto& [name, sp] : Points) out.push_back({Host, sp.Name, sp.Value, sp.Type, Timestamp, 0});
  return out;
}

// A '%' takes the text up to the next dot or the end of the name, possibly nothing. "cpu.%.idle"
// matches "cpu.12.idle" with substring "12", but not "cpu.12.3.idle". With several '%', the
// substring is that of the last.
std::vector<SpecimenMatch> Sample::GetMatches(std::string_view pattern) const {
  std::vector<SpecimenMatch> out;
  for (const auto& [name, sp] : Points) {
    size_t pi = 0, ni = 0;
    bool ok = true;
    std::string sub;
    while (pi < pattern.size() && ok) {
      if (pattern[pi] == '%') {
        size_t end = name.find('.', ni);
        if (end == std::string::npos) end = name.size();
        sub = name.substr(ni, end - ni);
        ni = end;
        pi++;
      } else {
        ok = ni < name.size() && name[ni] == pattern[pi];
        pi++, ni++;
      }
    }
    // Both must be used up, so a pattern that fits only the start of a name is no match.
    if (ok && pi == pattern.size() && ni == name.size()) out.push_back({sp, sub});
  }
  return out;
}

// Compares the points alone; Host and Timestamp may differ. With equal sizes, looking up one
// side's names in the other is enough.
bool Sample::Equal(const Sample& o) const {
  if (Points.size() != o.Points.size()) return false;
  for (const auto& [name, sp] : Points) {
    auto it = o.Points.find(name);
    if (it == o.Points.end() || !(it->second == sp)) return false;
  }
  return true;
}

// A run of other characters becomes one underscore, dropped at the start but kept at the end:
// "Disk I/O (ms)" gives "disk_i_o_ms_".
std::string ScrubMetricNameComponent(std::string_view n) {
  std::string out;
  out.reserve(n.size());
  for (unsigned char c : n) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?') {
      out.push_back(static_cast<char>(c));
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c + 32));
    } else if (!out.empty() && out.back() != '_') {
      out.push_back('_');
    }
  }
  return out;
}

std::chrono::system_clock::time_point NextBoundary(std::chrono::system_clock::time_point now,
                                                   std::chrono::nanoseconds interval) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Times at or before the epoch and intervals that are not positive come back unchanged;
  // otherwise 12.3 s with an interval of 5 s leaves 2.3 s over and gives 15 s.
  if (ns <= 0 || interval.count() <= 0) return now;
  const int64_t rem = ns % interval.count();
  if (rem == 0) return now;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::nanoseconds(ns - rem + interval.count())));
}

}  // namespace qm::telemetry
