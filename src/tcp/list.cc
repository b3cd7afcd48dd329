/*
 * Keeps values in a ring of array nodes linked by index, and builds a least-recently-used set on
 * it. The ring has no end marker: the front's prev is the back, so moving the front index alone
 * can turn a back node into the front. Removed nodes go on a stack and are reused before new ones
 * are made. The set pairs the ring with a map from value to node index, and both must change
 * together.
 */
#include "tcp/list.h"

namespace qm::tcp {

namespace {
IdxType CheckedCapacity(IdxType c) {
  if (c == 0) throw ContainerError("invalid list capacity");
  return c;
}
}  // namespace

List::List(IdxType capacity) : capacity_(CheckedCapacity(capacity)) {
  // Room for every node at once, so that the list never allocates again; the nodes themselves are made as
  // the list first grows, so that room never used is never touched (a list for 65,536 connections is
  // 1.3 MB).
  node_.reserve(capacity_);
  freed_.reserve(capacity_);
}

void List::Init() {
  node_.clear();
  freed_.clear();
  firstIdx_ = kInvalidIdx;
  length_ = 0;
}

// Callers check for room first. The nodes made are those in use plus those freed, so a new one is
// needed only below capacity and fits the reserved room.
IdxType List::takeNode() {
  if (!freed_.empty()) {
    const IdxType idx = freed_.back();
    freed_.pop_back();
    return idx;
  }
  node_.emplace_back();
  return static_cast<IdxType>(node_.size() - 1);
}

// Places the node between back and front, which makes it the new back as long as firstIdx_ stays;
// callers wanting a new front then set firstIdx_ to it.
void List::linkBeforeFront(IdxType idx) {
  const IdxType back = node_[firstIdx_].prev;
  node_[idx].prev = back;
  node_[idx].next = firstIdx_;
  node_[back].next = idx;
  node_[firstIdx_].prev = idx;
}

void List::unlink(IdxType idx) {
  node_[node_[idx].prev].next = node_[idx].next;
  node_[node_[idx].next].prev = node_[idx].prev;
}

IdxType List::PushBack(uint64_t v) {
  if (length_ == capacity_) throw ContainerError("PushBack on a full list");
  const IdxType idx = takeNode();
  node_[idx].val = v;
  length_++;
  if (length_ == 1) {
    // A lone node points to itself, so linking a second one needs no special case.
    node_[idx].prev = node_[idx].next = idx;
    firstIdx_ = idx;
  } else {
    linkBeforeFront(idx);
  }
  return idx;
}

IdxType List::PushFront(uint64_t v) {
  const IdxType idx = PushBack(v);
  firstIdx_ = idx;
  return idx;
}

List::Forced List::ForceBack(uint64_t v) {
  Forced f{kInvalidIdx, kInvalidIdx, 0};
  // Removing first frees the node that PushBack then takes, so on a full list the new value gets
  // the evicted value's index, and an old handle to it now reads the new value.
  if (IsFull()) {
    f.evictedIndex = firstIdx_;
    f.evictedValue = Remove(firstIdx_);
  }
  f.index = PushBack(v);
  return f;
}

List::Forced List::ForceFront(uint64_t v) {
  Forced f{kInvalidIdx, kInvalidIdx, 0};
  if (IsFull()) {
    f.evictedIndex = Back();
    f.evictedValue = Remove(f.evictedIndex);
  }
  f.index = PushFront(v);
  return f;
}

// Here idx is not checked and must belong to a value in the list.
void List::MoveToBack(IdxType idx) {
  if (idx == node_[firstIdx_].prev) return;
  if (idx == firstIdx_) {
    // The front already follows the back in the ring, so stepping the front on by one makes the
    // old front the back.
    firstIdx_ = node_[idx].next;
    return;
  }
  unlink(idx);
  linkBeforeFront(idx);
}

void List::MoveToFront(IdxType idx) {
  if (idx == firstIdx_) return;
  unlink(idx);
  linkBeforeFront(idx);
  firstIdx_ = idx;
}

uint64_t List::Get(IdxType idx) const {
  if (idx >= node_.size() || node_[idx].next == kInvalidIdx) throw ContainerError("Get with invalid idx");
  return node_[idx].val;
}

uint64_t List::Remove(IdxType idx) {
  if (length_ == 0 || idx >= node_.size() || node_[idx].next == kInvalidIdx)
    throw ContainerError("Remove and item not present");
  length_--;
  freed_.push_back(idx);
  if (length_ == 0) {
    firstIdx_ = kInvalidIdx;
  } else {
    // The front must move on while the node's next is still intact; the free mark is set only
    // after unlinking.
    if (firstIdx_ == idx) firstIdx_ = node_[idx].next;
    unlink(idx);
  }
  node_[idx].next = kInvalidIdx;
  return node_[idx].val;
}

// A list of 1, 2, 3 gives 1, 2, 3, 3, 2, 1; halves that do not mirror each other reveal a broken
// link.
std::vector<uint64_t> List::GetAllElements() const {
  std::vector<uint64_t> out;
  out.reserve(2 * size_t(length_));
  IdxType idx = firstIdx_;
  for (IdxType i = 0; i < length_; i++) {
    if (node_[idx].prev >= capacity_ || node_[idx].next >= capacity_)
      throw ContainerError("GetAllElements with free idx");
    out.push_back(node_[idx].val);
    idx = node_[idx].next;
  }
  idx = Back();
  for (IdxType i = 0; i < length_; i++) {
    out.push_back(node_[idx].val);
    idx = node_[idx].prev;
  }
  return out;
}

Lru::Lru(int64_t capacity) : list_(static_cast<IdxType>(capacity)) { known_.reserve(static_cast<size_t>(list_.Cap())); }

void Lru::Init() {
  list_.Init();
  known_ = std::unordered_map<uint64_t, IdxType>();
  known_.reserve(list_.Cap());
}

// Front is the least recently pushed. With capacity 2, pushing 1, 2, 1, 3 evicts 2, because the
// second 1 moved to the back. The evicted field has meaning only with kPushEvicted, as 0 can be a
// value too.
Lru::Pushed Lru::Push(uint64_t v) {
  if (auto it = known_.find(v); it != known_.end()) {
    list_.MoveToBack(it->second);
    return {0, kPushPresent};
  }
  List::Forced f = list_.ForceBack(v);
  Pushed out{0, kPushAdded};
  if (f.evictedIndex != kInvalidIdx) {
    known_.erase(f.evictedValue);
    out = {f.evictedValue, kPushEvicted};
  }
  known_[v] = f.index;
  return out;
}

bool Lru::Evict(uint64_t v) {
  auto it = known_.find(v);
  if (it == known_.end()) return false;
  // The index is copied out because erasing the entry invalidates the iterator.
  IdxType idx = it->second;
  known_.erase(it);
  list_.Remove(idx);
  return true;
}

}  // namespace qm::tcp
