// Fixed-capacity containers of 64-bit values that never allocate after creation. List is a circular doubly
// linked list whose nodes live in one array and are addressed by index (an index stays valid while its
// value is in the list, so holders keep it as a handle). Lru keeps a bounded least-recently-used set.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace qm::tcp {

using IdxType = uint32_t;
inline constexpr IdxType kInvalidIdx = 0xFFFFFFFF;

// A programming error in the use of a container; it stops the task that made it.
class ContainerError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class List {
 public:
  explicit List(IdxType capacity);

  void Init();
  IdxType Len() const { return length_; }
  IdxType Cap() const { return capacity_; }
  int64_t SpaceLeft() const { return int64_t(capacity_) - int64_t(length_); }
  bool IsEmpty() const { return length_ == 0; }
  bool IsFull() const { return length_ == capacity_; }

  // Not on a full list (check IsFull, or use ForceBack/ForceFront).
  IdxType PushBack(uint64_t v);
  IdxType PushFront(uint64_t v);

  struct Forced {
    IdxType index;
    IdxType evictedIndex;  // kInvalidIdx when nothing was evicted
    uint64_t evictedValue;
  };
  // On a full list, removes the front (ForceBack) or the back (ForceFront) first.
  Forced ForceBack(uint64_t v);
  Forced ForceFront(uint64_t v);

  void MoveToBack(IdxType idx);
  void MoveToFront(IdxType idx);
  IdxType Front() const { return firstIdx_; }
  IdxType Back() const { return firstIdx_ == kInvalidIdx ? kInvalidIdx : node_[firstIdx_].prev; }
  uint64_t Get(IdxType idx) const;
  uint64_t Remove(IdxType idx);
  // Values front to back, then back to front (a consistency view).
  std::vector<uint64_t> GetAllElements() const;

 private:
  struct Node {
    uint64_t val = 0;
    IdxType prev = kInvalidIdx;
    IdxType next = kInvalidIdx;  // kInvalidIdx marks a free node
  };
  void unlink(IdxType idx);
  void linkBeforeFront(IdxType idx);  // between the back and the front
  IdxType takeNode();                 // a free node: the last one removed, or one never used yet

  std::vector<Node> node_;      // the nodes made so far (room reserved for all of them)
  std::vector<IdxType> freed_;  // removed nodes, the last removed at the back
  IdxType firstIdx_ = kInvalidIdx;
  IdxType length_ = 0;
  IdxType capacity_;
};

using PushStatus = uint8_t;
inline constexpr PushStatus kPushAdded = 0;
inline constexpr PushStatus kPushPresent = 1;
inline constexpr PushStatus kPushEvicted = 2;

class Lru {
 public:
  explicit Lru(int64_t capacity);
  void Init();
  bool Exists(uint64_t v) const { return known_.contains(v); }
  struct Pushed {
    uint64_t evicted;
    PushStatus status;
  };
  Pushed Push(uint64_t v);
  bool Evict(uint64_t v);
  const List& Order() const { return list_; }

 private:
  List list_;
  std::unordered_map<uint64_t, IdxType> known_;
};

}  // namespace qm::tcp
