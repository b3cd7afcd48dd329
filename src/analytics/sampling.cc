/*
 * Picks query events to forward as digests and samples, and keeps an optional CSV log of query
 * families. Sampler::New builds the filter chain from the settings; Sampler::Process then offers
 * an event's digest if its family isn't remembered yet, logs a newly remembered family, and only
 * afterwards asks the chain whether to send a sample. Queues are offered items with TrySend, and a
 * refusal is recorded through state(). QueryLog gathers whole records in a buffer under its mutex
 * and writes them when the next one doesn't fit, on Flush or Reopen, and on destruction.
 */
#include "analytics/sampling.h"

#include <fmt/format.h>

#include <ctime>

#include "log/log.h"
#include "runtime/telemetry.h"

namespace qm::analytics {

SamplingSettings& samplingSettings() {
  static SamplingSettings s;
  return s;
}

// Quotes a field only where needed and doubles the quotes inside it: the fields 7 and say "hi",
// you become 7,"say ""hi"", you" and a newline. Empty fields are written as nothing between the
// commas.
std::string CsvRecord(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); i++) {
    if (i) out.push_back(',');
    const std::string& f = fields[i];
    const bool quote = f.find_first_of(",\"\r\n") != std::string::npos ||
                       (!f.empty() && (f[0] == ' ' || f[0] == '\t' || f[0] == '\v' || f[0] == '\f'));
    if (!quote) {
      out += f;
      continue;
    }
    out.push_back('"');
    for (char c : f) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('\n');
  return out;
}

std::string LocalTimeText(std::chrono::nanoseconds sinceEpoch) {
  const int64_t ns = sinceEpoch.count();
  time_t secs = static_cast<time_t>(ns / 1000000000);
  int64_t frac = ns % 1000000000;
  // Division truncates towards zero, so times before the epoch need a borrow: -1 ns gives 0 s and
  // -1, which becomes -1 s and 999999999.
  if (frac < 0) frac += 1000000000, secs--;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[32], zone[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z %Z", &tm);
  std::string out = date;
  // Whole seconds get no fraction, and 500000000 ns is shown as ".5". The test also guarantees a
  // nonzero digit at which the trimming loop stops.
  if (frac) {
    std::string digits = fmt::format(".{:09d}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  out.push_back(' ');
  out += zone;
  return out;
}

qm::Result<std::shared_ptr<QueryLog>> QueryLog::Open(const std::string& path, int64_t bufferSize) {
  auto f = platform::AppendFile::Open(path, 0640);
  if (!f.Ok()) return f.Err();
  const size_t size = bufferSize > 0 ? static_cast<size_t>(bufferSize) : 4096;
  return std::shared_ptr<QueryLog>(new QueryLog(path, std::move(*f), size));
}

Error QueryLog::Reopen() {
  std::lock_guard<std::mutex> lk(mu_);
  // Flushed before the swap, so that records already buffered go to the old file and not to the
  // new one.
  Error flushed = flushLocked();
  auto f = platform::AppendFile::Open(path_, 0640);
  if (!f.Ok()) return f.Err();  // the old file stays in use
  file_ = std::move(*f);
  return flushed;
}

QueryLog::~QueryLog() {
  // Records still buffered are written rather than lost when the log is closed.
  std::lock_guard<std::mutex> lk(mu_);
  (void)flushLocked();
}

Error QueryLog::Write(const std::vector<std::string>& fields) {
  const std::string rec = CsvRecord(fields);
  std::lock_guard<std::mutex> lk(mu_);
  // A record is not split between two flushes: with a size of 4096, 4000 bytes buffered and 200
  // more to add, the 4000 go out first. A record larger than the buffer is accepted once the
  // buffer is empty. If the flush fails, the new record isn't added.
  if (!buf_.empty() && buf_.size() + rec.size() > bufferSize_) {
    if (Error e = flushLocked()) return e;
  }
  buf_ += rec;
  return {};
}

Error QueryLog::Flush() {
  std::lock_guard<std::mutex> lk(mu_);
  return flushLocked();
}

// The caller must hold mu_; locking it here would deadlock with the callers above.
Error QueryLog::flushLocked() {
  if (buf_.empty()) return {};
  auto n = file_.Write({reinterpret_cast<const uint8_t*>(buf_.data()), buf_.size()});
  buf_.clear();  // a failed write is not retried forever
  return n.Err();
}

qm::Result<std::unique_ptr<Sampler>> Sampler::New(SamplingQueues queues, uint64_t hostID,
                                                  const SamplingSettings& settings) {
  // The filters go into the chain in the order they are added here, with the configured ones
  // between the eligibility and probability filters. An invalid probability or limit setting ends
  // in an error instead of a Sampler.
  std::vector<FilterPtr> filters{std::make_shared<EligibleFilter>()};
  if (settings.SampleMinFamilyTime > 0)
    filters.push_back(std::make_shared<LongRunningFilter>(settings.SampleMinFamilyTime));
  for (const auto& f : settings.SampleFilters) filters.push_back(f);
  auto probability = ProbabilityFilter::New(settings.SampleInterval, settings.MaxSampleSlots);
  if (!probability.Ok()) return probability.Err();
  filters.push_back(*probability);
  filters.push_back(std::make_shared<ErrorFilter>());
  auto limit = LimitFilter::New(settings.SampleRateLimit);
  if (!limit.Ok()) return limit.Err();
  filters.push_back(*limit);
  return std::unique_ptr<Sampler>(new Sampler(std::move(queues), hostID, settings, FilterChain(filters)));
}

// A MaxQuerySlots of zero or less is raised to 1, so there is room to remember at least one
// family.
Sampler::Sampler(SamplingQueues queues, uint64_t hostID, const SamplingSettings& settings, FilterChain chain)
    : queues_(std::move(queues)),
      hostID_(hostID),
      settings_(settings),
      queriesByTime_(std::max<int64_t>(settings.MaxQuerySlots, 1)),
      chain_(std::move(chain)) {}

void Sampler::logQuery(Event& ev) {
  if (!settings_.CsvWriter) return;
  // The same four fields at every level; what they carry follows the obfuscation level.
  std::string digest, text;
  // With ids only, both fields stay empty; with digest texts, the digest fills both. It is copied
  // into text, not moved, because the record still needs it.
  if (settings_.QueryObfuscation < kIdsOnly) digest = ev.Digest();
  if (settings_.QueryObfuscation == kRawTexts) {
    text = ev.Text();
  } else if (settings_.QueryObfuscation == kDigestTexts) {
    text = digest;
  }
  Error e = settings_.CsvWriter->Write(
      {LocalTimeText(ev.Timestamp()), std::to_string(ev.QueryID()), std::move(digest), std::move(text)});
  if (e) log::Debugf("Couldn't log query {}", ev.QueryID());
}

void Sampler::Process(Event& ev, TimePoint now) {
  if (ev.IsBlacklisted()) return;
  const uint64_t id = ev.QueryID();
  bool known = true;
  // An event without a digest is neither offered nor remembered as a family, but can still be
  // sampled below.
  if (!ev.Digest().empty()) {
    if (!queriesByTime_.Exists(id)) {
      auto q = std::make_shared<api::Query>();
      q->Id = id;
      if (settings_.QueryObfuscation < kIdsOnly) q->Digest = ev.Digest();
      // Remembering the id waits for the send to succeed; otherwise a digest refused by a full
      // queue would count as known. A null queue is treated as a refusal.
      if (queues_.digests && queues_.digests->TrySend(std::move(q))) {
        state(kDigestSent);
      } else {
        state(kDigestDiscarded);
        known = false;  // offered again at the family's next event
      }
    }
    // Families already known are pushed as well, but only a push reported as an addition is
    // logged, not each execution.
    if (known && queriesByTime_.Push(id).status == tcp::kPushAdded && !settings_.QueryLogFileName.empty()) {
      logQuery(ev);
    }
  }
  if (!queues_.samples) return;

  const Result r = chain_.Check(now, ev);
  // These states are recorded before the drop test, so a dropped event still counts as important,
  // audited or rate limited.
  if (r.Important()) state(kSampleImportant);
  if (r.Audit()) state(kSampleAudit);
  if (r.RateLimited()) state(kSampleRateLimited);
  if (r.Drop()) {
    state(kSampleDropped);
    return;
  }
  if (!r.Sample()) return;
  // A sample carries the statement, its digest in its place, or (ids only) nothing: then none is sent.
  static const std::string kNoText;
  const std::string& full = settings_.QueryObfuscation == kRawTexts      ? ev.Text()
                            : settings_.QueryObfuscation == kDigestTexts ? ev.Digest()
                                                                         : kNoText;
  if (full.empty()) return;

  const bool important = r.Important();
  const int64_t limit = important ? settings_.MaxImportantSampleLength : settings_.MaxSampleLength;
  bool truncated = false;
  // A limit of zero or less means no limit. With 1024, a text of 1024 bytes goes whole and one of
  // 1025 is cut.
  if (limit > 0 && full.size() > static_cast<size_t>(limit)) {
    truncated = true;
    if (important) {
      log::Debugf("Sample text for important query {:016x}/{} is too long, truncating sample.", id, ev.Action());
    } else {
      log::Debugf("Sample text for query {:016x}/{} is too long, truncating sample.", id, ev.Action());
    }
  } else {
    log::Debugf("capturing sample for {:016x}/{}", id, ev.Action());
  }

  auto s = std::make_shared<api::QuerySample>();
  s->Query = id;
  s->Database = ev.Database();
  s->User = ev.User();
  s->Origin = ev.Origin();
  s->Host = hostID_;
  s->Ts = telemetry::Ts::FromUnixNanos(ev.Timestamp().count()).v;
  // Nanoseconds to seconds: 2500000 gives 0.0025. This uses Duration(), the time to the first
  // byte, not Complete().
  s->Latency = static_cast<double>(ev.Duration().count()) * 1e-9;
  s->Text = truncated ? full.substr(0, static_cast<size_t>(limit)) : full;
  s->Truncated = truncated;
  s->SampleError = ev.Error();
  s->SampleWarnings = ev.Warnings();
  s->ConnectionId = ev.ConnectionId();
  if (queues_.samples->TrySend(std::move(s))) {
    state(kSampleSent);
  } else {
    log::Debugf("unable to send sample for {:016x}/{}", id, ev.Action());
    // The refused sample is not kept for another try.
    state(kSampleFailedSend);
  }
}

}  // namespace qm::analytics
