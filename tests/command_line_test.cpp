// The sunny binary's command line: usage text, messages and exit status 2.
#include <gtest/gtest.h>

#include <filesystem>

#include "process.h"

namespace {

// Compared byte for byte, so flag order, the tab before each description and the quotes around
// string defaults (the int default 4 has none) all count. The first line holds the same
// SUNNY_BINARY path that the test launches.
const std::string kUsage = "Usage of " SUNNY_BINARY
                           ":\n"
                           "  -db string\n"
                           "    \tpath to db (default \"sunny.db\")\n"
                           "  -develop\n"
                           "    \tturn on develop mode\n"
                           "  -httpAddr string\n"
                           "    \thttp address (default \"0.0.0.0:8080\")\n"
                           "  -minHashLen int\n"
                           "    \tminimum ID hash size (default 4)\n"
                           "  -salt string\n"
                           "    \tsalt for IDs (default \"quilt\")\n";

TEST(SunnyCommandLine, BadArgumentsPrintMessageAndUsageAndExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty for a usage request
  };
  // Arguments that are valid on their own sit beside the failing ones: `-db x.db` is complete, yet
  // the missing value of `-httpAddr` must still end the run.
  const Case cases[] = {
      {{"-h"}, ""},
      {{"-help"}, ""},
      {{"--h"}, ""},
      {{"--help", "-db", "x.db"}, ""},
      {{"-minHashLen", "ten"}, "invalid value \"ten\" for flag -minHashLen: parse error\n"},
      {{"-x"}, "flag provided but not defined: -x\n"},
      {{"-db", "x.db", "-httpAddr"}, "flag needs an argument: -httpAddr\n"},
      {{"---db"}, "bad flag syntax: ---db\n"},
      {{"-develop=maybe"}, "invalid boolean value \"maybe\" for -develop: parse error\n"},
  };
  for (const auto& c : cases) {
    // A new directory for each case keeps the emptiness check below from seeing another case's
    // files.
    testsupport::TempDir dir;
    auto sunny =
        testsupport::launchSunny(testsupport::sunnyCommand(SUNNY_BINARY, dir.path(), c.args));
    std::string label = ::testing::PrintToString(c.args);
    // Waiting comes first, so the output compared next is that of a finished process.
    EXPECT_EQ(sunny->wait(), 2) << label;
    // For `-h` the message is empty and stderr must equal kUsage alone; for `-x` one message line
    // precedes it.
    EXPECT_EQ(sunny->stderrText(), c.message + kUsage) << label;
    EXPECT_EQ(sunny->stdoutText(), "") << label;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << label << " touched the directory";
  }
}

}  // namespace
