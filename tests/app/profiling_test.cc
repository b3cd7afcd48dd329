/*
 * Exercises the path from a profiling option such as cpu/30s to profiles posted over HTTP. The
 * upload tests replace the outside world with a transport that records requests, a profiler made
 * of two lambdas and a wait function that decides when to finish. Each fake profile goes through a
 * temporary file and the api client into a recorded request, where the test reads it back. The
 * last test runs the real CPU profiler over a busy loop and checks the header of the file it
 * wrote.
 */
#include "app/profiling.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "delivery/http.h"
#include "platform/files.h"

namespace qm::app {
namespace {

using namespace std::chrono_literals;

TEST(ParseProfiling, Cases) {
  struct Case {
    const char* option;
    bool ok;
    std::chrono::nanoseconds interval;
  };
  const Case cases[] = {
      {"cpu/30s", true, 30s},   {"cpu/1m30s", true, 90s}, {"cpu/1s", true, 1s},
      {"cpu/500ms", false, {}},  // shorter than a second: a profile would hold almost nothing
      {"heap/30s", false, {}},  {"cpu", false, {}},       {"cpu/", false, {}},
      {"cpu/often", false, {}}, {"", false, {}},
  };
  for (const auto& c : cases) {
    auto r = ParseProfiling(c.option);
    EXPECT_EQ(r.Ok(), c.ok) << c.option;
    // The value is read only when parsing succeeded, so a wrong outcome is reported above without
    // touching a failed result.
    if (r.Ok() && c.ok) {
      EXPECT_EQ(r->type, "cpu");
      EXPECT_EQ(r->interval, c.interval) << c.option;
    }
  }
  EXPECT_NE(ParseProfiling("heap/30s").Err().Message().find("cpu"), std::string::npos) << "names what is offered";
}

// Answers every request with the given status and keeps the requests.
class RecordingTransport : public net::HttpTransport {
 public:
  explicit RecordingTransport(int status) : status_(status) {}
  net::HttpResult Do(const net::HttpRequest& request) override {
    // Serialises calls of Do. The tests read requests without the lock, after UploadProfiles has
    // returned.
    std::lock_guard<std::mutex> lk(mu_);
    requests.push_back(request);
    net::HttpResult r;
    r.Response = net::HttpResponse{};
    r.Response->StatusCode = status_;
    r.Response->Status = std::to_string(status_);
    return r;
  }
  std::vector<net::HttpRequest> requests;

 private:
  int status_;
  std::mutex mu_;
};

TEST(UploadProfiles, PostsOneProfilePerIntervalAndGoesOnAfterAFailedUpload) {
  // Both statuses expect the same counts and an Ok result, so a 500 on every upload must change
  // nothing in the loop.
  for (int status : {200, 500}) {
    auto transport = std::make_shared<RecordingTransport>(status);
    api::Client client("token", "https://api.qm.test/api", transport);
    int started = 0, stopped = 0, waits = 0;
    std::string path;
    UploadOptions opts;
    opts.profiler.start = [&](const std::string& p) -> Error {
      // Keeps the path chosen by the code under test, so that stop can write there and the test
      // can look for the file afterwards.
      path = p;
      started++;
      return {};
    };
    opts.profiler.stop = [&] {
      stopped++;
      // The temporary stream closes at the end of this statement, so the profile is complete on
      // disk before stop returns.
      std::ofstream(path, std::ios::trunc) << "profile " << stopped;
    };
    opts.wait = [&](std::chrono::nanoseconds d) {
      EXPECT_EQ(d, 2s);
      // Gives true, true, false: the third interval is the last, yet its profile is still stopped
      // and uploaded, hence three of each.
      return ++waits < 3;
    };
    EXPECT_TRUE(UploadProfiles(client, 7, "qm-mysql-query", "cpu/2s", opts).Ok()) << status;
    EXPECT_EQ(started, 3);
    EXPECT_EQ(stopped, 3);
    ASSERT_EQ(transport->requests.size(), 3u) << "a failed upload does not end the uploads";
    for (size_t i = 0; i < 3; i++) {
      const auto& rq = transport->requests[i];
      EXPECT_EQ(rq.Method, "POST");
      EXPECT_NE(rq.Url.find("/hosts/7/agents/qm-mysql-query/profiles/cpu"), std::string::npos) << rq.Url;
      // The body is the profile's bytes as one base64 JSON string.
      EXPECT_EQ(nlohmann::json::parse(rq.Body), i == 0 ? "cHJvZmlsZSAx" : i == 1 ? "cHJvZmlsZSAy" : "cHJvZmlsZSAz");
    }
    EXPECT_FALSE(platform::FileSize(path).Ok()) << "the temporary file is removed at the end";
  }
}

TEST(UploadProfiles, EndsWithTheErrorWhenTheOptionOrTheProfilerCannotServe) {
  auto transport = std::make_shared<RecordingTransport>(200);
  api::Client client("token", "https://api.qm.test/api", transport);
  EXPECT_FALSE(UploadProfiles(client, 7, "qm-mysql-query", "mutex/10s").Ok());

  UploadOptions opts;
  opts.profiler.start = [](const std::string&) { return Error("no profiler here"); };
  opts.profiler.stop = [] {};
  Error err = UploadProfiles(client, 7, "qm-mysql-query", "cpu/10s", opts);
  EXPECT_EQ(err.Message(), "no profiler here");
  // Both calls share this transport, so an empty list shows that neither sent a request.
  EXPECT_TRUE(transport->requests.empty());
}

TEST(CpuProfiler, WritesAProfileOfTheBusyInterval) {
  auto path = platform::MakeTempFile("qm-profile-test-");
  ASSERT_TRUE(path.Ok());
  Profiler p = CpuProfiler();
  ASSERT_TRUE(p.start(*path).Ok());
  // Volatile makes the compiler keep the additions; without it the loop could be removed and leave
  // little work to sample.
  volatile uint64_t sink = 0;
  const auto until = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 100000; i++) sink = sink + static_cast<uint64_t>(i) * 31;
  }
  p.stop();
  auto bytes = platform::ReadWholeFile(*path);
  ASSERT_TRUE(bytes.Ok());
  // The profile starts with its binary header: a zero word, then the header's word count 3.
  ASSERT_GE(bytes->size(), 5 * sizeof(uintptr_t));
  // The size check above covers five words, so reading the first two stays inside the data.
  const auto* words = reinterpret_cast<const uintptr_t*>(bytes->data());
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  (void)platform::Remove(*path);
}

}  // namespace
}  // namespace qm::app
