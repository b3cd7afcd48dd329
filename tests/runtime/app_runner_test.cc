// The supervised runner and the moving averages behind its failure rate.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "runtime/moving_average.h"
#include "runtime/runner.h"

namespace qm {
namespace {

TEST(MovingAverage, SimpleTakesFirstSampleThenDecays) {
  SimpleEWMA a;
  a.Add(10);
  EXPECT_EQ(a.Value(), 10);
  a.Add(20);
  EXPECT_DOUBLE_EQ(a.Value(), 20 * SimpleEWMA::kDecay + 10 * (1 - SimpleEWMA::kDecay));
  EXPECT_DOUBLE_EQ(SimpleEWMA::kDecay, 0.06451612903225806);
}

TEST(MovingAverage, VariableWarmsUpOnTenSamplesAndSkipsTheEleventh) {
  VariableEWMA a(0.5);
  for (int i = 1; i <= 10; i++) {
    a.Add(i);
    EXPECT_EQ(a.Value(), 0) << i;
  }
  a.Add(1000);  // ends the warm-up: the mean of 1..10, without this sample
  EXPECT_DOUBLE_EQ(a.Value(), 5.5);
  a.Add(1.5);
  EXPECT_DOUBLE_EQ(a.Value(), 5.5 * 0.5 + 1.5 * 0.5);
  VariableEWMA s(0.5);
  s.Set(3);  // a set value ends the warm-up at once
  EXPECT_EQ(s.Value(), 3);
}

TEST(MovingAverage, AgeChoosesTheKind) {
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage().get()), nullptr);
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage(30).get()), nullptr);
  auto five = NewMovingAverage(5);  // decay 1/3
  ASSERT_NE(dynamic_cast<VariableEWMA*>(five.get()), nullptr);
  five->Set(3);
  five->Add(6);
  EXPECT_DOUBLE_EQ(five->Value(), 3 * (2.0 / 3) + 6 * (1.0 / 3));
}

TEST(Runner, QuickFailuresDuringWarmUpAreRestarted) {
  int calls = 0;
  const RunOptions opts{1.0, std::chrono::seconds(5), false, {}, std::chrono::milliseconds(1)};
  const int failures = qm::Run(
      [&] {
        if (++calls > 10) return;
        if (calls % 2) throw std::runtime_error("odd call");
        throw 42;  // any thrown value is a failure
      },
      &opts);
  EXPECT_EQ(failures, 10);
  EXPECT_EQ(calls, 11);
  EXPECT_EQ(qm::Run([] {}), 0);
}

TEST(Runner, PrintsTheFirstFailureOfEachBurstWhenAsked) {
  // Two bursts of three failures, the second one 300 ms after the first (the burst gap in this test is
  // 200 ms): one line each, the second naming the two failures of the first burst that were not shown.
  int calls = 0;
  RunOptions opts{1.0, std::chrono::seconds(5), true, {}, std::chrono::milliseconds(1)};
  opts.FailureBurstGap = std::chrono::milliseconds(200);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qm::Run(
                [&] {
                  calls++;
                  if (calls == 4) std::this_thread::sleep_for(std::chrono::milliseconds(300));
                  if (calls <= 6) throw std::runtime_error(calls <= 3 ? "first" : "second");
                },
                &opts),
            6);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" [robustly] first\n"), std::string::npos) << err;
  EXPECT_NE(err.find(" [robustly] second (after 2 more failures in the previous burst)\n"), std::string::npos) << err;
  size_t lines = 0;
  for (size_t at = err.find("[robustly]"); at != std::string::npos; at = err.find("[robustly]", at + 1)) lines++;
  EXPECT_EQ(lines, 2u) << err;
}

TEST(Runner, RestartsAfterAPauseWhateverTheOptions) {
  // No retry delay asked for: restarts still come at most every kMinRestartPause.
  int calls = 0;
  const RunOptions opts{1.0, std::chrono::seconds(5), false, {}};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(qm::Run(
                [&] {
                  if (++calls <= 4) throw std::runtime_error("at once");
                },
                &opts),
            4);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4 * kMinRestartPause);
}

TEST(RunnerDeathTest, GivesUpWhenFailuresStayTooFastForLongerThanTheTimeout) {
  const RunOptions opts{1.0, std::chrono::seconds(1), false, {}, std::chrono::milliseconds(1)};
  EXPECT_EXIT(qm::Run(
                  [] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    throw std::runtime_error("again");
                  },
                  &opts),
              ::testing::ExitedWithCode(kGaveUpStatus),
              "giving up after [0-9]+ errors at [0-9]+\\.[0-9][0-9]/sec since "
              "20[0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]\\.[0-9]+ [-+][0-9]+ ");
}

}  // namespace
}  // namespace qm
