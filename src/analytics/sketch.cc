/*
 * Stores a value per key in seven rows of cells, addressed by the key modulo the row's length,
 * where 0 means never written. New sizes the rows with consecutive primes, which GetPrimesFrom
 * reads from a bitmap sieved once per process. Writes replace cells without comparing, so values
 * must be above 0 and must not decrease over time, or a collision could make a key look older.
 * There is no locking here.
 */
#include "analytics/sketch.h"

#include <fmt/format.h>

#include <cmath>
#include <map>

namespace qm::analytics {

namespace {

// Bit b of word w is set when the odd number 128 * w + 2 * b + 1 is prime; computed once by a sieve.
const std::array<uint64_t, 512>& PrimeBitmap() {
  static const std::array<uint64_t, 512> bitmap = [] {
    std::vector<bool> composite(65536, false);
    composite[0] = composite[1] = true;
    for (uint32_t i = 2; i * i < 65536; i++) {
      if (composite[i]) continue;
      for (uint32_t j = i * i; j < 65536; j += i) composite[j] = true;
    }
    std::array<uint64_t, 512> words{};
    // Example: 131 goes to word 131 / 128 = 1, bit 65 % 64 = 1, and GetPrimesFrom turns that back
    // into 128 + 2 + 1 = 131.
    for (uint32_t n = 1; n < 65536; n += 2) {
      if (!composite[n]) words[n / 128] |= uint64_t{1} << ((n / 2) % 64);
    }
    return words;
  }();
  return bitmap;
}

}  // namespace

std::vector<uint16_t> GetPrimesFrom(uint16_t from, int count) {
  std::vector<uint16_t> out;
  if (count <= 0) return out;
  if (from <= 2) {
    out.push_back(2);
    if (--count == 0) return out;
    from = 3;
  }
  const auto& bits = PrimeBitmap();
  for (uint32_t word = from / 128, bit = (from / 2) % 64; word < bits.size(); word++, bit = 0) {
    for (; bit < 64; bit++) {
      if (bits[word] & (uint64_t{1} << bit)) {
        out.push_back(static_cast<uint16_t>(128 * word + 2 * bit + 1));
        if (--count == 0) return out;
      }
    }
  }
  return out;
}

qm::Result<Sketch> Sketch::New(int64_t n) {
  Sketch s;
  const double m = std::ceil(static_cast<double>(n * 10) / 7.0);
  if (m > 0 && m < 65535) {
    const auto primes = GetPrimesFrom(static_cast<uint16_t>(m), kRows);
    for (size_t i = 0; i < primes.size(); i++) s.rows_[i].assign(primes[i], 0);
  }
  // The last row stays empty when n is not positive or fewer than seven primes are left below
  // 65536: n = 45805 starts at 65436 and finds exactly seven, 45806 starts at 65438 and finds six.
  if (s.rows_[kRows - 1].empty()) return Error("NewSketch unsupported size");
  return s;
}

bool Sketch::Update(uint64_t key, uint32_t value) {
  bool present = true;
  for (auto& row : rows_) {
    uint32_t& cell = row[key % row.size()];
    if (cell == 0) present = false;
    cell = value;
  }
  return present;
}

uint32_t Sketch::Lookup(uint64_t key) const {
  uint32_t min = 0xFFFFFFFF;
  for (const auto& row : rows_) {
    const uint32_t v = row[key % row.size()];
    if (v == 0) return 0;
    if (v < min) min = v;
  }
  return min;
}

uint32_t Sketch::LookupAndUpdate(uint64_t key, uint32_t value) {
  uint32_t min = 0xFFFFFFFF;
  for (auto& row : rows_) {
    uint32_t& cell = row[key % row.size()];
    if (cell < min) min = cell;
    // No early return on 0 as in Lookup, because the remaining cells must still be written.
    cell = value;
  }
  return min;
}

int64_t Sketch::Capacity() const {
  int64_t cells = 0;
  for (const auto& row : rows_) cells += static_cast<int64_t>(row.size());
  return cells / 10;
}

int64_t Sketch::CountDistinct(uint32_t since) const {
  std::map<uint32_t, int64_t> best;
  for (const auto& row : rows_) {
    std::map<uint32_t, int64_t> counts;
    for (uint32_t v : row) {
      if (v > since) counts[v]++;
    }
    // Collisions lower a row's count, so the highest count per value is kept: two keys recorded at
    // 9 that share a cell in one row still count as 2 through another.
    for (const auto& [v, c] : counts) best[v] = std::max(best[v], c);
  }
  int64_t sum = 0;
  for (const auto& [v, c] : best) sum += c;
  return sum;
}

std::string Sketch::String() const {
  std::string out;
  for (const auto& row : rows_) out += fmt::format("Modulus {}: [{}]\n", row.size(), fmt::join(row, " "));
  return out;
}

}  // namespace qm::analytics
