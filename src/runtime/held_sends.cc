/*
 * Scope depth and flush list are thread-local, so they need no lock; element types flush in order
 * of first registration.
 */
#include "runtime/held_sends.h"

namespace qm::held_detail {

namespace {
std::vector<void (*)()>& Flushes() {
  thread_local std::vector<void (*)()> flushes;
  return flushes;
}
}  // namespace

int& Depth() {
  thread_local int depth = 0;
  return depth;
}

void Register(void (*flush)()) { Flushes().push_back(flush); }

void FlushAll() {
  for (void (*flush)() : Flushes()) flush();
}

}  // namespace qm::held_detail
