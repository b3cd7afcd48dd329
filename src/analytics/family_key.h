// A statement family as the analytics tell families apart: the query id and the action's letter (query,
// execute, prepare, close...), for hash maps keyed by family.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace qm::analytics {

struct FamilyKey {
  uint64_t id = 0;
  char action = 0;
  bool operator==(const FamilyKey&) const = default;
};

struct FamilyKeyHash {
  size_t operator()(const FamilyKey& k) const {
    return std::hash<uint64_t>{}(k.id ^ (uint64_t(uint8_t(k.action)) << 56));
  }
};

}  // namespace qm::analytics
