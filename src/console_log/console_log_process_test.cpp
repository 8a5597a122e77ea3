// Whole-process behaviour of ConsoleLog, watched through console_log_probe.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "process.h"

namespace {

using testsupport::Child;
using testsupport::TempDir;

// The hour has no leading zero and no seconds follow, and the pattern ends with the space after
// the time, so a test appends the rest of its line directly. The hour is capture group 1, so a
// pattern built on kTime numbers its own groups from 2.
const std::string kTime = "\x1b\\[90m(1[0-2]|[1-9]):[0-5][0-9][AP]M\x1b\\[0m ";

// What one run of the probe left behind.
struct ProbeRun {
  int status;
  std::string err;
  std::string out;
};

// Everything is read after wait, while probe and its directory still exist; the returned ProbeRun
// holds its own strings, so it can be used after both are gone.
ProbeRun runProbe(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {}) {
  TempDir dir;
  Child probe(CONSOLE_LOG_PROBE, args, dir.path(), env);
  int status = probe.wait(std::chrono::seconds(60));
  return {status, probe.stderrText(), probe.stdoutText()};
}

// A last piece without a newline still counts as a line, so a test that cares about the final
// newline checks the text itself.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ConsoleLogProcess, ManyThreadsLeaveOnlyWholeLines) {
  ProbeRun run = runProbe({"many", "8", "40"});
  ASSERT_EQ(run.status, 0);
  const std::string& text = run.err;
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The probe adds thread, seq and pad in that order, but the line shows pad, seq, thread.
  const std::regex line(kTime + "\x1b\\[32mINF\x1b\\[0m line \x1b\\[36mpad=\x1b\\[0mx{5000} " +
                        "\x1b\\[36mseq=\x1b\\[0m([0-9]+) \x1b\\[36mthread=\x1b\\[0m([0-9])");
  // A pair seen twice is stored once, so 320 entries mean that 320 different thread and sequence
  // pairs arrived.
  std::set<std::pair<int, int>> seen;
  for (const auto& each : linesOf(text)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(each, match, line)) << each.substr(0, 120);
    seen.emplace(std::stoi(match[3]), std::stoi(match[2]));
  }
  EXPECT_EQ(seen.size(), 8u * 40u);
}

TEST(ConsoleLogProcess, FatalEventExitsOneWithItsLineLast) {
  ProbeRun run = runProbe({"fatal"});
  EXPECT_EQ(run.status, 1);
  auto lines = linesOf(run.err);
  ASSERT_EQ(lines.size(), 2u) << run.err;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(kTime + "\x1b\\[32mINF\x1b\\[0m before")));
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(kTime + "\x1b\\[1m\x1b\\[31mFTL\x1b\\[0m\x1b\\[0m could not create " +
                           "database \x1b\\[31merror=\x1b\\[0m\x1b\\[31m\"unable to open " +
                           "database file\"\x1b\\[0m")))
      << lines[1];
}

TEST(ConsoleLogProcess, FatalLineIsLastWhileOtherThreadsLog) {
  ProbeRun run = runProbe({"fatal-under-load"});
  EXPECT_EQ(run.status, 1);
  auto lines = linesOf(run.err);
  // The probe counts 200 busy lines before its fatal event, so with the fatal line there are at
  // least 201.
  ASSERT_GT(lines.size(), 200u);
  const std::regex busy(kTime + "\x1b\\[32mINF\x1b\\[0m busy \x1b\\[36mpad=\x1b\\[0mx{3000}");
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    ASSERT_TRUE(std::regex_match(lines[i], busy)) << i << ": " << lines[i].substr(0, 120);
  }
  EXPECT_TRUE(std::regex_match(lines.back(),
                               std::regex(kTime + "\x1b\\[1m\x1b\\[31mFTL\x1b\\[0m\x1b\\[0m last")))
      << lines.back();
  EXPECT_EQ(run.err.back(), '\n');
}

TEST(ConsoleLogProcess, ClosedStandardErrorIsSurvivedAndFatalStillExitsOne) {
  ProbeRun run = runProbe({"closed"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "went on\n");
}

TEST(ConsoleLogProcess, RefusedLineIsReportedByOneDiagnosticLine) {
  ProbeRun run = runProbe({"too-long"});
  EXPECT_EQ(run.status, 0);
  // The probe copies one datagram from its socket to standard output, so this text is the first
  // thing that arrived there.
  EXPECT_EQ(run.out, "console_log: could not write event: Message too long\n");
}

TEST(ConsoleLogProcess, InertEventsWriteNothing) {
  ProbeRun run = runProbe({"inert"});
  EXPECT_EQ(run.status, 0);
  auto lines = linesOf(run.err);
  ASSERT_EQ(lines.size(), 1u) << run.err;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(kTime + "\x1b\\[33mDBG\x1b\\[0m no error")))
      << lines[0];
}

TEST(ConsoleLogProcess, BrokenPipeOnStandardErrorLosesTheLinesAndTheProcessGoesOn) {
  ProbeRun run = runProbe({"broken-pipe"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "went on\n");
}

// Minutes since midnight shown by the first line of `run`, or -1.
int shownMinutes(const ProbeRun& run) {
  std::smatch match;
  if (!std::regex_search(run.err, match, std::regex("^\x1b\\[90m([0-9]+):([0-9]+)([AP])M"))) {
    return -1;
  }
  // 12 % 12 is 0, so 12:05AM gives 5 minutes and 12:05PM gives 12 * 60 + 5 = 725.
  int hour = std::stoi(match[1]) % 12 + (match[3] == "P" ? 12 : 0);
  return hour * 60 + std::stoi(match[2]);
}

TEST(ConsoleLogProcess, TimeIsShownInTheLocalTimeZone) {
  // Zones 14 hours apart; a run that straddles a minute is tried again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int utc = shownMinutes(runProbe({"inert"}, {{"TZ", "UTC0"}}));
    // POSIX counts zone offsets westward, so -14 means 14 hours ahead of UTC.
    int east = shownMinutes(runProbe({"inert"}, {{"TZ", "<+14>-14"}}));
    int utcAgain = shownMinutes(runProbe({"inert"}, {{"TZ", "UTC0"}}));
    ASSERT_GE(utc, 0);
    ASSERT_GE(east, 0);
    // Equal minutes before and after mean that the run in between fell in that same minute.
    if (utc != utcAgain) continue;
    // Adding a day keeps the difference positive across midnight: 780 - 1380 + 1440 is 840, which
    // is 14 hours.
    EXPECT_EQ((east - utc + 24 * 60) % (24 * 60), 14 * 60);
    return;
  }
  FAIL() << "the minute kept changing between runs";
}

}  // namespace
