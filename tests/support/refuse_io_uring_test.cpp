// The launcher that refuses io_uring: under it a program's io_uring calls fail with EPERM,
// and the program runs otherwise as it would without it.
#include <gtest/gtest.h>

#include "io_uring_calls.h"
#include "process.h"

namespace {

using testsupport::Child;

const std::string kRefused =
    "io_uring_setup: Operation not permitted\n"
    "io_uring_enter: Operation not permitted\n"
    "io_uring_register: Operation not permitted\n";

// Runs `words` (the program and its arguments) and returns its standard output, with its
// exit status in `status`.
std::string outputOf(const std::vector<std::string>& words, int& status) {
  testsupport::TempDir dir;
  Child child(words.front(), std::vector<std::string>(words.begin() + 1, words.end()), dir.path());
  status = child.wait();
  return child.stdoutText();
}

TEST(RefuseIoUring, WithoutTheLauncherTheProbeSeesWhatThisProcessSees) {
  int status = -1;
  EXPECT_EQ(outputOf({IO_URING_PROBE}, status), testsupport::ioUringCallResults());
  EXPECT_EQ(status, 0);
}

TEST(RefuseIoUring, UnderTheLauncherEveryIoUringCallFailsWithEperm) {
  const std::vector<std::vector<std::string>> launches = {
      {REFUSE_IO_URING, IO_URING_PROBE},
      {REFUSE_IO_URING, "/bin/sh", "-c", IO_URING_PROBE "; exit 0"},  // a child of the program
  };
  for (const auto& words : launches) {
    SCOPED_TRACE(::testing::PrintToString(words));
    int status = -1;
    EXPECT_EQ(outputOf(words, status), kRefused);
    EXPECT_EQ(status, 0);
  }
}

TEST(RefuseIoUring, TheProgramGetsItsArgumentsAndItsStatusIsTheLaunchers) {
  int status = -1;
  EXPECT_EQ(
      outputOf({REFUSE_IO_URING, "/bin/sh", "-c", "echo \"$0 $1\"; exit 7", "a", "b c"}, status),
      "a b c\n");
  EXPECT_EQ(status, 7);
  outputOf({REFUSE_IO_URING, "/nonexistent/program"}, status);
  EXPECT_EQ(status, 127);
}

}  // namespace
