/*
 * Runs small system commands through output() and checks the text they print, the ways they can
 * fail and the state they inherit.
 */
#include "platform/process/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace {
using platform::process::output;

// printf reuses its format for each further argument, so two arguments give two "|" marks and the
// space inside "a b" splits nothing.
TEST(ProcessOutput, ReturnsStandardOutputOfACommandOnThePath) {
  auto r = output({"printf", "%s|", "a b", "$HOME"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "a b|$HOME|");  // arguments reach the command untouched, no shell
}

TEST(ProcessOutput, FailsForMissingOrFailingCommands) {
  EXPECT_FALSE(output({"sunny-no-such-command-here"}).ok());
  EXPECT_FALSE(output({"false"}).ok());
  // The shell prints first and then kills itself; the text already read is dropped in favour of
  // the error.
  EXPECT_FALSE(output({"sh", "-c", "echo partial; kill -9 $$"}).ok());
  EXPECT_FALSE(output({}).ok());
}

TEST(ProcessOutput, StandardInputIsEmptyAndStandardErrorIsDiscarded) {
  auto r = output({"sh", "-c", "cat; echo done; echo noise >&2"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "done\n");
}

TEST(ProcessOutput, CommandGetsTheDefaultActionForBrokenPipesBack) {
  std::signal(SIGPIPE, SIG_IGN);
  auto r = output({"sed", "-n", "s/^SigIgn:\\s*//p", "/proc/self/status"});
  std::signal(SIGPIPE, SIG_DFL);
  ASSERT_TRUE(r.ok());
  const unsigned long ignored = std::stoul(*r, nullptr, 16);
  // The SigIgn mask is hexadecimal with signal n at bit n - 1, so SIGPIPE, 13 on Linux, is 0x1000.
  EXPECT_EQ(ignored & (1UL << (SIGPIPE - 1)), 0UL) << *r;
}

}  // namespace
