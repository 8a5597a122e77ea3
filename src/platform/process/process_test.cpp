#include "platform/process/process.h"

#include <gtest/gtest.h>

namespace {
using platform::process::output;

TEST(ProcessOutput, ReturnsStandardOutputOfACommandOnThePath) {
  auto r = output({"printf", "%s|", "a b", "$HOME"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "a b|$HOME|");  // arguments reach the command untouched, no shell
}

TEST(ProcessOutput, FailsForMissingOrFailingCommands) {
  EXPECT_FALSE(output({"sunny-no-such-command-here"}).ok());
  EXPECT_FALSE(output({"false"}).ok());
  EXPECT_FALSE(output({"sh", "-c", "echo partial; kill -9 $$"}).ok());
  EXPECT_FALSE(output({}).ok());
}

TEST(ProcessOutput, StandardInputIsEmptyAndStandardErrorIsDiscarded) {
  auto r = output({"sh", "-c", "cat; echo done; echo noise >&2"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "done\n");
}

}  // namespace
