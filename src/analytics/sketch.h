// A fixed-size memory of "when was this key last recorded" for many thousands of query ids. Each key is
// spread over seven rows whose lengths are different primes; a lookup takes the smallest of its seven cells,
// so collisions can only make a key look more recent than it is, never older. Memory never grows.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/error.h"

namespace qm::analytics {

class Sketch {
 public:
  static constexpr int kRows = 7;

  // A sketch for about n keys (about 10 * n cells); fails with "NewSketch unsupported size" outside 1..45805.
  [[nodiscard]] static qm::Result<Sketch> New(int64_t n);

  // Writes value into the key's seven cells; true when all seven were non-zero before.
  bool Update(uint64_t key, uint32_t value);
  // The smallest of the key's cells; 0 as soon as one of them was never written.
  [[nodiscard]] uint32_t Lookup(uint64_t key) const;
  // The smallest of the key's cells as they were, then value written into all seven.
  uint32_t LookupAndUpdate(uint64_t key, uint32_t value);
  // Total cells divided by 10.
  [[nodiscard]] int64_t Capacity() const;
  // Estimated number of distinct keys recorded with a value above since.
  [[nodiscard]] int64_t CountDistinct(uint32_t since) const;
  [[nodiscard]] std::string String() const;
  [[nodiscard]] const std::array<std::vector<uint32_t>, kRows>& Rows() const { return rows_; }

 private:
  Sketch() = default;
  std::array<std::vector<uint32_t>, kRows> rows_;
};

// The first count primes not smaller than from (fewer when the primes below 65536 run out).
std::vector<uint16_t> GetPrimesFrom(uint16_t from, int count);

}  // namespace qm::analytics
