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
  const RunOptions opts{1.0, std::chrono::seconds(5), false, {}};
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

TEST(Runner, PrintsEachFailureWhenAsked) {
  int calls = 0;
  const RunOptions opts{1.0, std::chrono::seconds(5), true, std::chrono::milliseconds(1)};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qm::Run(
                [&] {
                  if (calls++ == 0) throw std::runtime_error("boom");
                },
                &opts),
            1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" [robustly] boom\n"), std::string::npos) << err;
}

TEST(RunnerDeathTest, GivesUpWhenFailuresStayTooFastForLongerThanTheTimeout) {
  const RunOptions opts{1.0, std::chrono::seconds(1), false, {}};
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
