// The process lock and the supervisor variable, in process (the lock is per open file, so two opens in one
// process contend like two processes do).
#include "app/process.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "log/tempdir.h"

namespace qm::app {
namespace {

TEST(ProcessLock, SecondLockOnTheSameFileFails) {
  qm::testing::TempDir dir;
  const std::string lockDir = dir.Path("nested/locks");
  ASSERT_TRUE(LockProcess(lockDir, "qm-mysql-query_1").Ok());
  EXPECT_EQ(LockProcess(lockDir, "qm-mysql-query_1").Message(), "Cannot lock file");
  EXPECT_TRUE(LockProcess(lockDir, "qm-mysql-query_2").Ok());
}

// A link planted at the lock file's name is refused and said to be one: only a lock held elsewhere means that
// another instance runs.
TEST(ProcessLock, LinkAtTheLockNameIsReportedAsALink) {
  qm::testing::TempDir dir;
  qm::testing::WriteFile(dir.Path("victim"), "precious");
  ASSERT_EQ(::symlink(dir.Path("victim").c_str(), dir.Path("qm-mysql-query_1").c_str()), 0);
  const Error linked = LockProcess(dir.Path(), "qm-mysql-query_1");
  EXPECT_EQ(linked.Message(), "open " + dir.Path("qm-mysql-query_1") + ": refused: it is a symbolic link");
  EXPECT_FALSE(IsLockHeld(linked));
  EXPECT_EQ(qm::testing::ReadFile(dir.Path("victim")), "precious");
  ASSERT_TRUE(LockProcess(dir.Path(), "qm-mysql-query_2").Ok());
  EXPECT_TRUE(IsLockHeld(LockProcess(dir.Path(), "qm-mysql-query_2")));
}

TEST(ProcessLockDeathTest, UncreatableDirectoryIsFatal) {
  qm::testing::TempDir dir;
  qm::testing::WriteFile(dir.Path("file"), "x");
  EXPECT_EXIT((void)LockProcess(dir.Path("file/sub"), "x"), ::testing::ExitedWithCode(1),
              "error creating locking directory \\(.*file/sub\\): ");
}

TEST(Supervisor, AnyNonEmptyValueMarksAChild) {
  ::unsetenv(kSupervisorVariable);
  EXPECT_FALSE(IsSupervisorChild());
  ::setenv(kSupervisorVariable, "", 1);
  EXPECT_FALSE(IsSupervisorChild());
  ::setenv(kSupervisorVariable, "1", 1);
  EXPECT_TRUE(IsSupervisorChild());
  ::unsetenv(kSupervisorVariable);
}

}  // namespace
}  // namespace qm::app
