#include "tcp/list.h"

namespace qm::tcp {

namespace {
IdxType CheckedCapacity(IdxType c) {
  if (c == 0) throw ContainerError("invalid list capacity");
  return c;
}
}  // namespace

List::List(IdxType capacity) : node_(CheckedCapacity(capacity)), freelist_(capacity), capacity_(capacity) { Init(); }

void List::Init() {
  for (IdxType i = 0; i < capacity_; i++) {
    freelist_[i] = i;
    node_[i].next = kInvalidIdx;
  }
  firstIdx_ = kInvalidIdx;
  length_ = 0;
}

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
  const IdxType idx = freelist_[length_];
  node_[idx].val = v;
  length_++;
  if (length_ == 1) {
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

void List::MoveToBack(IdxType idx) {
  if (idx == node_[firstIdx_].prev) return;
  if (idx == firstIdx_) {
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
  if (idx >= capacity_ || node_[idx].next == kInvalidIdx) throw ContainerError("Get with invalid idx");
  return node_[idx].val;
}

uint64_t List::Remove(IdxType idx) {
  if (length_ == 0 || idx >= capacity_ || node_[idx].next == kInvalidIdx)
    throw ContainerError("Remove and item not present");
  length_--;
  freelist_[length_] = idx;
  if (length_ == 0) {
    firstIdx_ = kInvalidIdx;
  } else {
    if (firstIdx_ == idx) firstIdx_ = node_[idx].next;
    unlink(idx);
  }
  node_[idx].next = kInvalidIdx;
  return node_[idx].val;
}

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
  IdxType idx = it->second;
  known_.erase(it);
  list_.Remove(idx);
  return true;
}

}  // namespace qm::tcp
