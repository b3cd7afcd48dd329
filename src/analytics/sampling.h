// The sampling: registers newly seen query families (digest queue and query log), runs the filter
// chain on every execution, and hands full-text samples to the sibling agent's link. Every outcome is
// reported as a SampleState so that the agent's self-metrics show what was sent, limited or lost.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "analytics/fanout.h"
#include "analytics/filters.h"
#include "platform/files.h"
#include "runtime/api_records.h"
#include "runtime/channel.h"
#include "tcp/list.h"

namespace qm::analytics {

using SampleState = uint8_t;
inline constexpr SampleState kSampleSent = 0;
inline constexpr SampleState kSampleFailedSend = 1;
inline constexpr SampleState kSampleAudit = 2;
inline constexpr SampleState kSampleImportant = 3;
inline constexpr SampleState kSampleRateLimited = 4;
inline constexpr SampleState kSampleDropped = 5;
inline constexpr SampleState kDigestSent = 6;
inline constexpr SampleState kDigestDiscarded = 7;

// Levels of "query-obfuscation": what of a statement leaves the sampling task, towards the sibling agent
// (samples), the query log and the API (registered digests).
inline constexpr int kRawTexts = 0;     // statement texts (samples, query log) and digest texts
inline constexpr int kDigestTexts = 1;  // digest texts only: no literal values anywhere
inline constexpr int kIdsOnly = 2;      // query ids and figures: no text at all, hence no samples

using DigestQueue = Channel<std::shared_ptr<api::Query>>;
using QuerySampleQueue = Channel<std::shared_ptr<api::QuerySample>>;
// Told the outcome of every event, on the sampling task and without waiting (the agent counts them).
using SampleStateSink = std::function<void(SampleState)>;

// The CSV log of first-seen statements: time, query id, digest, text. Records are buffered and written by
// Flush (once a second by the agent) and when the log is closed; writes and flushes share one lock.
class QueryLog {
 public:
  // Opens path for appending, creating it with mode 0640 (it holds statement texts).
  [[nodiscard]] static qm::Result<std::shared_ptr<QueryLog>> Open(const std::string& path, int64_t bufferSize);
  ~QueryLog();

  // Appends one record; writes the buffer out first when the record would not fit.
  Error Write(const std::vector<std::string>& fields);
  Error Flush();
  // Writes out what is buffered, then opens the file again by its name (after log rotation moved it away).
  Error Reopen();

 private:
  QueryLog(std::string path, platform::AppendFile f, size_t bufferSize)
      : path_(std::move(path)), file_(std::move(f)), bufferSize_(bufferSize) {}
  Error flushLocked();

  std::mutex mu_;
  std::string path_;
  platform::AppendFile file_;
  size_t bufferSize_;
  std::string buf_;
};

// One CSV record: fields joined by commas and ended by a line feed; a field is quoted (inner quotes doubled)
// when it holds a comma, a quote, a CR or LF, or begins with white space.
std::string CsvRecord(const std::vector<std::string>& fields);
// A time as "2006-01-02 15:04:05.999999999 -0700 MST" in the local zone (fraction without trailing zeros).
std::string LocalTimeText(std::chrono::nanoseconds sinceEpoch);

// Written once at start-up from the options, read-only afterwards.
struct SamplingSettings {
  int64_t MaxQuerySlots = 5000;
  int64_t MaxSampleSlots = 7500;
  double SampleInterval = 360;
  double SampleMinFamilyTime = 1.0;
  int64_t SampleRateLimit = 120;
  int64_t MaxSampleLength = 4096;
  int64_t MaxImportantSampleLength = 16384;
  bool DisableSampling = false;
  // What of a statement leaves the sampling task ("query-obfuscation"): kRawTexts, kDigestTexts or kIdsOnly.
  int QueryObfuscation = 0;
  std::string QueryLogFileName;
  std::shared_ptr<QueryLog> CsvWriter;   // the open query log, or none
  std::vector<FilterPtr> SampleFilters;  // audit, pattern and debug-queries filters, made at configuration
};
SamplingSettings& samplingSettings();

// Where the sampling task sends its work: samples is absent when sampling is disabled.
struct SamplingQueues {
  std::shared_ptr<DigestQueue> digests;
  std::shared_ptr<QuerySampleQueue> samples;
  SampleStateSink states;  // may be empty
};

// The sampling, a consumer of the fan-out: known ids and the filter chain.
class Sampler final : public EventConsumer {
 public:
  // Fails when a sketch cannot be made for the configured sizes.
  [[nodiscard]] static qm::Result<std::unique_ptr<Sampler>> New(SamplingQueues queues, uint64_t hostID,
                                                                const SamplingSettings& settings = samplingSettings());
  void Process(Event& ev, TimePoint now);
  [[nodiscard]] std::string_view Name() const override { return kConsumers[1]; }
  void Take(std::span<const mysql::QueryEventPtr> events, Clock::time_point now) override {
    for (const mysql::QueryEventPtr& ev : events) Process(*ev, now);
  }
  [[nodiscard]] const FilterChain& Chain() const { return chain_; }

 private:
  Sampler(SamplingQueues queues, uint64_t hostID, const SamplingSettings& settings, FilterChain chain);
  void logQuery(Event& ev);
  void state(SampleState s) {
    if (queues_.states) queues_.states(s);
  }

  SamplingQueues queues_;
  uint64_t hostID_;
  const SamplingSettings settings_;  // a copy: read-only for the life of the task
  tcp::Lru queriesByTime_;
  FilterChain chain_;
};

}  // namespace qm::analytics
