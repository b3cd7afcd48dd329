/*
 * Decides which flags an event ends up with. FilterChain::Check starts from an empty Result and
 * passes it through the filters in their given order, each returning a copy with flags added or
 * removed, until one sets kDrop. Order matters: LimitFilter acts on the kSample and kImportant
 * flags it receives, so it has to follow the filters that set them. Sketches, counters and audited
 * ids change during Check without a lock here, so a chain serves one caller at a time.
 */
#include "analytics/filters.h"

#include <fmt/format.h>

#include "log/log.h"

namespace qm::analytics {

namespace {

// Whole seconds since the epoch, rounded down: events at 100.2 and 100.9 both give 100, so the
// per-second comparisons treat them as simultaneous.
uint32_t NowSeconds(TimePoint now) {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

double Seconds(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) * 1e-9; }

// Compiles an RE2 pattern; a pattern that does not compile gives the prefix and the compiler's message.
qm::Result<std::unique_ptr<re2::RE2>> Compile(const std::string& pattern, const char* prefix) {
  auto re = std::make_unique<re2::RE2>(pattern, re2::RE2::Quiet);
  if (!re->ok()) return Error(std::string(prefix) + re->error());
  return re;
}

}  // namespace

std::string Result::String() const {
  if (v == 0) return "[PASSTHROUGH]";
  std::vector<const char*> names;
  if (Drop()) names.push_back("DROP");
  if (Sample()) names.push_back("SAMPLE");
  if (Important()) names.push_back("IMPORTANT");
  if (Audit()) names.push_back("AUDIT");
  if (RateLimited()) names.push_back("RATELIMITED");
  return fmt::format("[{}]", fmt::join(names, "|"));
}

Result EligibleFilter::Check(TimePoint, Event& ev, Result r) {
  if (ev.Action() != "execute" && ev.Action() != "query") return r.With(Result::kDrop);
  if (ev.IsCursorOp() || ev.TextIsEmpty()) return r.With(Result::kDrop);
  for (const auto& t : ev.Tags()) {
    if (t.Name == "qmopts" && t.Value == "sampleexplain") return r.With(Result::kDrop);
  }
  return r;
}

Result LongRunningFilter::Check(TimePoint, Event& ev, Result r) {
  if (Seconds(ev.Duration()) > threshold_) return r.With(Result::kImportant | Result::kSample);
  return r;
}

qm::Result<FilterPtr> AuditFilter::New(const std::string& pattern) {
  auto re = Compile(pattern, "Invalid audit pattern: ");
  if (!re.Ok()) return re.Err();
  auto sketch = Sketch::New(128);
  if (!sketch.Ok()) return sketch.Err();
  return FilterPtr(new AuditFilter(std::move(*sketch), std::move(*re)));
}

Result AuditFilter::Check(TimePoint now, Event& ev, Result r) {
  const uint64_t id = ev.QueryID();
  auto it = audited_.find(id);
  // The pattern runs only until a family matches for the first time; from then on its id is
  // enough, even for a text that would not match.
  if (it == audited_.end() || !it->second) {
    if (!re2::RE2::PartialMatch(ev.Text(), *pattern_)) return r;
    audited_[id] = true;
  }
  r = r.With(Result::kAudit | Result::kImportant);
  const uint32_t secs = NowSeconds(now);
  // The sketch holds the second of the family's last audit sample: sampled at 100, further events
  // in second 100 are rate limited and one at 101 is sampled again.
  if (sampled_.Lookup(id) < secs) {
    sampled_.Update(id, secs);
    return r.With(Result::kSample);
  }
  return r.With(Result::kRateLimited);
}

qm::Result<FilterPtr> PatternFilter::New(const std::string& whitelist, const std::string& blacklist) {
  std::unique_ptr<re2::RE2> w, b;
  if (!whitelist.empty()) {
    auto re = Compile(whitelist, "Invalid whitelist pattern: ");
    if (!re.Ok()) return re.Err();
    w = std::move(*re);
  }
  if (!blacklist.empty()) {
    auto re = Compile(blacklist, "Invalid blacklist pattern: ");
    if (!re.Ok()) return re.Err();
    b = std::move(*re);
  }
  if (!w && !b) return FilterPtr(std::make_shared<DummyFilter>());
  return FilterPtr(new PatternFilter(std::move(w), std::move(b)));
}

Result PatternFilter::Check(TimePoint, Event& ev, Result r) {
  // PartialMatch finds the pattern anywhere in the text, so a pattern meant for the whole text
  // needs its own anchors.
  if (blacklist_ && re2::RE2::PartialMatch(ev.Text(), *blacklist_)) return r.With(Result::kDrop);
  if (whitelist_ && !re2::RE2::PartialMatch(ev.Text(), *whitelist_)) return r.With(Result::kDrop);
  return r;
}

FilterPtr DebugQueriesFilter::New(const std::map<uint64_t, bool>& debugQueries) {
  std::unordered_map<uint64_t, bool> ids;
  for (const auto& [id, on] : debugQueries) {
    if (on) ids[id] = true;
  }
  if (ids.empty()) return std::make_shared<DummyFilter>();
  return FilterPtr(new DebugQueriesFilter(std::move(ids)));
}

Result DebugQueriesFilter::Check(TimePoint, Event& ev, Result r) {
  if (ids_.contains(ev.QueryID())) return r.With(Result::kImportant | Result::kSample);
  return r;
}

qm::Result<FilterPtr> ProbabilityFilter::New(double sampleInterval, int64_t sketchSize) {
  // Written as a negation so that NaN gives the DummyFilter too.
  if (!(sampleInterval >= 1.0) || sketchSize <= 0) return FilterPtr(std::make_shared<DummyFilter>());
  auto sketch = Sketch::New(sketchSize);
  if (!sketch.Ok()) return sketch.Err();
  return FilterPtr(new ProbabilityFilter(sampleInterval, std::move(*sketch)));
}

Result ProbabilityFilter::Check(TimePoint now, Event& ev, Result r) {
  const uint64_t id = ev.QueryID();
  const uint32_t secs = NowSeconds(now);
  const uint32_t last = sketch_.Lookup(id);
  if (last == secs) return r;
  const double p = static_cast<double>(secs - last) / sampleInterval_;
  // uniform_ draws from [0, 1), so 1 - draw is above 0 and at most 1, and p >= 1 always samples.
  // With an interval of 60 and 15 seconds since the last check, p is 0.25 and draws from 0.75 up
  // sample.
  if (p >= 1.0 - uniform_(random_)) r = r.With(Result::kSample);
  // Stored whether sampled or not, so the time counts from the last check, not the last sample.
  sketch_.Update(id, secs);
  return r;
}

Result ErrorFilter::Check(TimePoint, Event& ev, Result r) {
  if (!ev.Error().empty() || ev.Warnings() != 0) return r.With(Result::kSample | Result::kImportant);
  return r;
}

qm::Result<FilterPtr> LimitFilter::New(int64_t samplesPerMinute) {
  if (samplesPerMinute <= 0) return FilterPtr(std::make_shared<DummyFilter>());
  auto sketch = Sketch::New(samplesPerMinute);
  if (!sketch.Ok()) return sketch.Err();
  return FilterPtr(new LimitFilter(std::move(*sketch), static_cast<uint32_t>(samplesPerMinute)));
}

Result LimitFilter::Check(TimePoint now, Event& ev, Result r) {
  const uint32_t minute = NowSeconds(now) / 60;
  if (!r.Sample() || !r.Important()) return r;
  // A reference, so that the decrement at the end works on the refilled value.
  uint32_t& counter = r.Audit() ? auditedRemaining_ : remaining_;
  if (minute != last_) {
    last_ = minute;
    remaining_ = auditedRemaining_ = max_;
  } else if (counter == 0) {
    log::Debugf("rate limiting sample for {:016x}/{}", ev.QueryID(), ev.Action());
    return r.Without(Result::kSample).With(Result::kRateLimited);
  }
  if (!r.Audit()) {
    // Tested before the decrement, so a repeat costs no budget. With a limit of 2, families A, A,
    // B, C in one minute come out sampled, limited, sampled, limited.
    if (sampled_.Lookup(ev.QueryID()) == last_) return r.Without(Result::kSample).With(Result::kRateLimited);
    sampled_.Update(ev.QueryID(), last_);
  }
  counter--;
  return r;
}

FilterChain::FilterChain(const std::vector<FilterPtr>& filters) {
  for (const auto& f : filters) {
    if (f && !dynamic_cast<DummyFilter*>(f.get())) filters_.push_back(f);
  }
}

Result FilterChain::Check(TimePoint now, Event& ev) {
  Result r;
  for (const auto& f : filters_) {
    r = f->Check(now, ev, r);
    // Later filters do not see a dropped event, so it spends none of their budget and leaves their
    // sketches alone.
    if (r.Drop()) return r;
  }
  return r;
}

}  // namespace qm::analytics
