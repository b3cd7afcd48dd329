// Query events built field by field for the analytics tests.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "mysql/query_event.h"

namespace qm::analytics::testing {

// Each setter writes straight into the shared event and returns the builder, so calls chain and
// the last write to a field wins. Copying an Ev shares its event instead of duplicating it, so a
// field set through one copy shows in the other.
struct Ev {
  std::shared_ptr<mysql::QueryEvent> e = std::make_shared<mysql::QueryEvent>();
  explicit Ev(uint64_t id, std::string action = "query") {
    e->query = id;
    e->action = std::move(action);
    e->duration = std::chrono::microseconds(100);
    e->timestamp = std::chrono::seconds(1700000000);
  }
  Ev& us(int64_t d) { return e->duration = std::chrono::microseconds(d), *this; }
  Ev& ns(int64_t d) { return e->duration = std::chrono::nanoseconds(d), *this; }
  Ev& db(std::string v) { return e->database = std::move(v), *this; }
  Ev& user(std::string v) { return e->user = std::move(v), *this; }
  Ev& origin(std::string v) { return e->origin = std::move(v), *this; }
  Ev& verb(std::string v) { return e->verb = std::move(v), *this; }
  Ev& tag(std::string n, std::string v) { return e->tags.push_back({std::move(n), std::move(v)}), *this; }
  Ev& error(uint16_t code) { return e->errors = code, *this; }
  Ev& warnings(uint32_t n) { return e->warnings = n, *this; }
  // Writes both counts: leaving out sent puts rowsSent back to 0, even after an earlier call set
  // it.
  Ev& rows(uint64_t affected, uint64_t sent = 0) { return e->affectedRows = affected, e->rowsSent = sent, *this; }
  Ev& flags(uint16_t f) { return e->flags = f, *this; }
  Ev& text(std::string t) { return e->text = std::move(t), *this; }
  Ev& digest(std::string d) { return e->digest = std::move(d), *this; }
  Ev& blacklisted() { return e->blacklist = true, *this; }
  // Hands out shared ownership, so the event outlives a temporary Ev given to a queue; the
  // reference from operator* is good only while some owner remains.
  operator mysql::QueryEventPtr() const { return e; }  // NOLINT: reads as the event it builds
  mysql::QueryEvent& operator*() const { return *e; }
};

}  // namespace qm::analytics::testing
