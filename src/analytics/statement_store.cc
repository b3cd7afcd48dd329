/*
 * Aggregates query events into per-family totals with a bounded number of families. addLocked
 * books an event in exported_, or in a shared group of other_ while waiting_ remembers the
 * family's weight, its summed seconds; it also counts by user, schema and client host. Maintain,
 * run periodically by StoreFeed::Tick, drops idle entries and lets heavy waiting families in, and
 * Snapshot copies the figures out. A key is never in exported_ and waiting_ at once. One mutex
 * covers the maps, and addLocked, addNamed and maintainNamed expect it to be held.
 */
#include "analytics/statement_store.h"

#include <fmt/format.h>

#include <algorithm>

namespace qm::analytics {

namespace {

constexpr std::string_view kOther = "other";
// The "other" groups are split by action and verb; past this many, unusual verbs share one group.
constexpr size_t kOtherGroupLimit = 64;

// Only actions starting with q, e, p or c are counted. Maintain relies on this set when it turns
// the letter in a key back into a word, so a new letter needs its word there too.
bool Countable(const mysql::QueryEvent& ev) {
  if (ev.IsBlacklisted() || ev.Action().empty()) return false;
  switch (ev.Action()[0]) {
    case 'q':
    case 'e':
    case 'p':
    case 'c':
      return true;
    default:
      return false;
  }
}

double Seconds(std::chrono::nanoseconds d) { return d.count() > 0 ? double(d.count()) * 1e-9 : 0; }

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not a well-formed one.
size_t Utf8Length(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n;
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 > 0x9F) || (b == 0xF0 && b1 < 0x90) || (b == 0xF4 && b1 > 0x8F)) {
    return 0;  // overlong forms, surrogates, beyond U+10FFFF
  }
  return n;
}

}  // namespace

// Returns well-formed UTF-8 of at most limit bytes: a bad byte becomes one '?', and a sequence
// that would cross the limit ends the text instead of being cut. With limit 4, "abcé" gives "abc",
// as é needs two bytes.
std::string LabelText(std::string_view text, size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit));
  for (size_t i = 0; i < text.size();) {
    size_t n = Utf8Length(text, i);
    const bool valid = n > 0;
    if (!valid) n = 1;
    if (out.size() + (valid ? n : 1) > limit) break;
    if (valid) {
      out.append(text.substr(i, n));
    } else {
      out.push_back('?');
    }
    i += n;
  }
  return out;
}

// "db:3306" gives "db" and "[a:b]:3306" gives "a:b"; without a colon, or with a bracket that never
// closes, the whole text is returned. The result points into origin's characters and must not
// outlive them.
std::string_view ClientHostOf(std::string_view origin) {
  if (!origin.empty() && origin[0] == '[') {
    const size_t close = origin.find(']');
    if (close != std::string_view::npos && close > 0) return origin.substr(1, close - 1);
    return origin;
  }
  return origin.substr(0, origin.find(':'));
}

void StatementTotals::Add(const mysql::QueryEvent& ev) {
  // The larger of the two times is used so that the total is never below the time to the first
  // byte; addLocked and addNamed follow the same rule.
  const double complete = Seconds(std::max(ev.Complete(), ev.Duration()));
  count++;
  seconds += complete;
  firstByteSeconds += Seconds(ev.Duration());
  warnings += ev.Warnings();
  rowsSent += ev.RowsSent();
  rowsAffected += ev.AffectedRows();
  if (ev.NoIndexFlag()) noIndexUsed++;
  if (ev.BadIndexFlag()) noGoodIndexUsed++;
  if (ev.errors != 0) {
    const std::string code = ev.Error();
    auto it = std::find_if(errors.begin(), errors.end(), [&](const auto& e) { return e.first == code; });
    if (it == errors.end()) {
      errors.emplace_back(code, 1);
    } else {
      it->second++;
    }
  }
  // lower_bound finds the first bound not below the time, so a time equal to a bound falls in that
  // bound's bucket. A time above the last bound yields index kClassicBounds.size(), hence classic
  // needs one slot more than there are bounds.
  const size_t bucket =
      size_t(std::lower_bound(kClassicBounds.begin(), kClassicBounds.end(), complete) - kClassicBounds.begin());
  classic[bucket]++;
  native.Record(complete * kNativeUnitsPerSecond);
}

StatementStore::StatementStore(StoreSettings settings) : settings_(settings) {}

void StatementStore::Add(const mysql::QueryEvent& ev, Clock::time_point now) {
  std::lock_guard<std::mutex> g(mu_);
  addLocked(ev, now);
}

// One lock for the whole batch, so a Snapshot sees all of it or nothing.
void StatementStore::Add(std::span<const mysql::QueryEventPtr> events, Clock::time_point now) {
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& ev : events) {
    if (ev) addLocked(*ev, now);
  }
}

void StatementStore::addLocked(const mysql::QueryEvent& ev, Clock::time_point now) {
  if (!Countable(ev)) return;
  // The action is part of the key: a digest both queried and executed makes two families with
  // separate totals.
  const Key key{ev.QueryID(), ev.Action()[0]};
  const double weight = Seconds(std::max(ev.Complete(), ev.Duration()));
  auto it = exported_.find(key);
  if (it == exported_.end() && exported_.size() < settings_.maxDigests) {
    Exported fresh;
    fresh.action = ev.Action();
    fresh.verb = LabelText(ev.Verb(), 64);
    fresh.text = LabelText(ev.Digest(), kDigestTextLimit);
    // A place freed by idleness can go to a waiting family at its next event. The weight it
    // gathered outside comes along, so it still counts when Maintain compares families, and the
    // erase keeps the key in one map only.
    if (auto w = waiting_.find(key); w != waiting_.end()) {
      fresh.weight = w->second.weight;
      waiting_.erase(w);
    }
    it = exported_.emplace(key, std::move(fresh)).first;
  }
  if (it != exported_.end()) {
    Exported& f = it->second;
    if (f.totals.count == 0 && f.text.empty()) {  // let in from waiting: its labels come with this statement
      f.verb = LabelText(ev.Verb(), 64);
      f.text = LabelText(ev.Digest(), kDigestTextLimit);
    }
    f.totals.Add(ev);
    f.weight += weight;
    f.last = now;
  } else {
    // Outside the set: counted in "other", and remembered (while there is room) to be let in when heavy.
    auto w = waiting_.find(key);
    if (w == waiting_.end() && waiting_.size() < waitingLimit()) w = waiting_.emplace(key, Waiting{}).first;
    if (w != waiting_.end()) {
      w->second.weight += weight;
      w->second.last = now;
    }
    OtherKey group{ev.Action(), LabelText(ev.Verb(), 64)};
    auto o = other_.find(group);
    if (o == other_.end()) {
      // Past the limit only the verb is folded, not the action, so other_ can still grow by one
      // group per action.
      if (other_.size() >= kOtherGroupLimit) group.verb = kOther;
      o = other_.try_emplace(std::move(group)).first;
    }
    o->second.Add(ev);
  }

  if (!settings_.disableUserMetrics) addNamed(users_, ev.User(), ev, now);
  if (!settings_.disableDbMetrics) addNamed(schemas_, ev.Database(), ev, now);
  if (!settings_.disableCallerMetrics) addNamed(clients_, ClientHostOf(ev.Origin()), ev, now);
}

void StatementStore::addNamed(NamedMap& map, std::string_view name, const mysql::QueryEvent& ev,
                              Clock::time_point now) {
  if (name.empty()) return;
  auto it = map.find(std::string(name));
  if (it == map.end()) {
    // Once the map is full, new names are counted together under "other", which may itself be one
    // entry beyond maxDigests.
    std::string label = map.size() < settings_.maxDigests ? LabelText(name, 256) : std::string(kOther);
    it = map.try_emplace(std::move(label)).first;
  }
  it->second.totals.count++;
  it->second.totals.seconds += Seconds(std::max(ev.Complete(), ev.Duration()));
  it->second.last = now;
}

void StatementStore::maintainNamed(NamedMap& map, Clock::time_point now) {
  std::erase_if(map, [&](const auto& e) { return now - e.second.last >= settings_.idleLimit; });
}

void StatementStore::Maintain(Clock::time_point now) {
  std::lock_guard<std::mutex> g(mu_);
  const auto idle = [&](Clock::time_point last) { return now - last >= settings_.idleLimit; };
  // Idle entries go first so that their places are free for the families let in below. One that
  // returns after being dropped starts again from zero.
  std::erase_if(exported_, [&](const auto& e) { return idle(e.second.last); });
  std::erase_if(waiting_, [&](const auto& e) { return idle(e.second.last); });
  maintainNamed(users_, now);
  maintainNamed(schemas_, now);
  maintainNamed(clients_, now);

  // The heaviest waiting families, heaviest first, take free places, then replace exported families that
  // weigh less than half as much. A family let in starts its own series at zero.
  std::vector<std::pair<Key, Waiting>> heavy(waiting_.begin(), waiting_.end());
  // Sorted copies, since the loop changes both maps. They are not refilled, so a family let in or
  // pushed out in this pass cannot move back in the same pass.
  std::sort(heavy.begin(), heavy.end(), [](const auto& a, const auto& b) { return a.second.weight > b.second.weight; });
  std::vector<std::pair<double, Key>> light;
  light.reserve(exported_.size());
  for (const auto& [k, f] : exported_) light.emplace_back(f.weight, k);
  std::sort(light.begin(), light.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [key, w] : heavy) {
    if (exported_.size() >= settings_.maxDigests) {
      // An exported family at 10 s gives way to one waiting with 20 s but not with 19 s; the
      // factor keeps families of similar weight from trading places repeatedly. Waiting weights
      // fall and exported weights rise as the loop goes on, so after the first failure no later
      // pair can succeed.
      if (light.empty() || w.weight < 2 * light.back().first) break;
      // The replaced family waits outside with its weight; its series leaves the endpoint.
      const Key out = light.back().second;
      auto e = exported_.find(out);
      waiting_[out] = Waiting{e->second.weight, e->second.last};
      exported_.erase(e);
      light.pop_back();
    }
    // The text and verb of a waiting family are learnt at its next event; until then they stay empty.
    Exported in;
    in.weight = w.weight;
    in.last = w.last;
    in.action = key.action == 'q' ? "query" : key.action == 'e' ? "execute" : key.action == 'p' ? "prepare" : "close";
    exported_.emplace(key, std::move(in));
    waiting_.erase(key);
  }
}

StoreSnapshot StatementStore::Snapshot() const {
  StoreSnapshot s;
  s.scale = settings_.scale;
  s.users_enabled = !settings_.disableUserMetrics;
  s.schemas_enabled = !settings_.disableDbMetrics;
  s.clients_enabled = !settings_.disableCallerMetrics;
  std::lock_guard<std::mutex> g(mu_);
  s.tracked = waiting_.size();
  s.families.reserve(exported_.size() + other_.size());
  std::unordered_map<uint64_t, size_t> infoOf;
  for (const auto& [key, f] : exported_) {
    // A family let in from waiting has no figures until its next statement.
    if (f.totals.count == 0) continue;
    std::string digest = fmt::format("{:016x}", key.id);
    s.families.push_back({digest, f.action, f.verb, f.totals});
    // infoOf maps an id to its place in s.digests, so a digest seen as both query and execute
    // gives two families but one text entry.
    auto [info, fresh] = infoOf.emplace(key.id, s.digests.size());
    if (fresh) {
      s.digests.push_back({std::move(digest), f.verb, f.text});
    } else if (s.digests[info->second].text.empty()) {
      s.digests[info->second].text = f.text;  // an action whose statement text was not seen (execute, close)
    }
  }
  for (const auto& [group, t] : other_) s.families.push_back({std::string(kOther), group.action, group.verb, t});
  auto copy = [](const NamedMap& from, std::vector<StoreSnapshot::Named>& to) {
    to.reserve(from.size());
    for (const auto& [name, n] : from) to.push_back({name, n.totals});
  };
  copy(users_, s.users);
  copy(schemas_, s.schemas);
  copy(clients_, s.clients);
  return s;
}

StoreFeed::StoreFeed(std::shared_ptr<StatementStore> store, std::chrono::nanoseconds maintainEvery)
    : store_(std::move(store)),
      maintainEvery_(maintainEvery),
      next_(Clock::now() + std::chrono::duration_cast<Clock::duration>(maintainEvery)) {}

void StoreFeed::Take(std::span<const mysql::QueryEventPtr> events, Clock::time_point /*now*/) {
  // The store measures idleness on the steady clock, which no setting of the wall clock moves.
  store_->Add(events, StatementStore::Clock::now());
}

StoreFeed::Clock::time_point StoreFeed::Tick(Clock::time_point now) {
  if (now >= next_) {
    store_->Maintain(StatementStore::Clock::now());
    // Counted from now, not from the time that was due, so a late tick causes no burst of catch-up
    // runs: with a 10 s period, a run due at 20 but made at 25 sets the next to 35.
    next_ = now + std::chrono::duration_cast<Clock::duration>(maintainEvery_);
  }
  return next_;
}

}  // namespace qm::analytics
