/*
 * Compares the output of consoleLine byte for byte, escape sequences included, so a change to a
 * colour, a space or a quoting rule shows up here. Whole lines are checked first, then the clock,
 * the level labels, the field values, the field order and the replacement of invalid UTF-8 on
 * their own. Times are built by hand rather than read from the clock, which keeps the expected
 * text fixed. The tests of fields go through a helper that checks and cuts off the constant start
 * of the line.
 */
#include "console_log/console_line.h"

#include <gtest/gtest.h>

#include "console_log/console_log.h"

namespace console_log {
namespace {

// The remaining members are zero; the line shows only the hour and minute.
std::tm at(int hour, int minute) {
  std::tm time{};
  time.tm_hour = hour;
  time.tm_min = minute;
  return time;
}

const std::tm kAfternoon = at(15, 4);

TEST(ConsoleLine, CompleteLines) {
  struct Case {
    Level level;
    std::string message;
    std::vector<Field> fields;
    std::tm time;
    std::string line;
  };
  const Case cases[] = {
      {Level::info,
       "serving HTTP",
       {{"addr", "http://0.0.0.0:8080"}},
       kAfternoon,
       "\x1b[90m3:04PM\x1b[0m \x1b[32mINF\x1b[0m serving HTTP "
       "\x1b[36maddr=\x1b[0mhttp://0.0.0.0:8080\n"},
      {Level::fatal,
       "could not create database",
       {{"error", "unable to open database file"}},
       kAfternoon,
       "\x1b[90m3:04PM\x1b[0m \x1b[1m\x1b[31mFTL\x1b[0m\x1b[0m could not create database "
       "\x1b[31merror=\x1b[0m\x1b[31m\"unable to open database file\"\x1b[0m\n"},
      {Level::error,
       "Error finding file",
       {{"error", "file does not exist"}},
       at(9, 7),
       "\x1b[90m9:07AM\x1b[0m \x1b[1m\x1b[31mERR\x1b[0m\x1b[0m Error finding file "
       "\x1b[31merror=\x1b[0m\x1b[31m\"file does not exist\"\x1b[0m\n"},
      {Level::error,
       "Error finding file",
       {{"error", "EOF"}},
       at(0, 30),
       "\x1b[90m12:30AM\x1b[0m \x1b[1m\x1b[31mERR\x1b[0m\x1b[0m Error finding file "
       "\x1b[31merror=\x1b[0m\x1b[31mEOF\x1b[0m\n"},
      {Level::debug,
       "asset box made",
       {{"dirlist", std::vector<std::string>{"app.js", "index.html"}}},
       kAfternoon,
       "\x1b[90m3:04PM\x1b[0m \x1b[33mDBG\x1b[0m asset box made "
       "\x1b[36mdirlist=\x1b[0m[\"app.js\",\"index.html\"]\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(consoleLine(c.level, c.message, c.fields, c.time), c.line) << c.message;
  }
}

TEST(ConsoleLine, TwelveHourClockWithoutSeconds) {
  struct Case {
    int hour, minute;
    std::string shown;
  };
  // Covers both sides of each turn of the clock: 11:59 is still AM and 12:00 is PM, while hour 0
  // shows as 12 AM. The minutes 5 and 7 check the zero padding.
  const Case cases[] = {
      {0, 0, "12:00AM"},  {0, 5, "12:05AM"}, {9, 7, "9:07AM"},  {11, 59, "11:59AM"},
      {12, 0, "12:00PM"}, {13, 7, "1:07PM"}, {15, 4, "3:04PM"}, {23, 59, "11:59PM"},
  };
  for (const auto& c : cases) {
    std::tm time = at(c.hour, c.minute);
    // The last second of the minute shows that seconds are neither printed nor rounded up:
    // 11:59:59 stays "11:59AM".
    time.tm_sec = 59;
    EXPECT_EQ(consoleLine(Level::info, "m", {}, time),
              "\x1b[90m" + c.shown + "\x1b[0m \x1b[32mINF\x1b[0m m\n");
  }
}

TEST(ConsoleLine, LevelLabels) {
  struct Case {
    Level level;
    std::string label;
  };
  // The three gravest named levels are bold around red, hence two opening and two closing codes;
  // warn is plain red. The noLevel row reaches the fallback label.
  const Case cases[] = {
      {Level::debug, "\x1b[33mDBG\x1b[0m"},
      {Level::info, "\x1b[32mINF\x1b[0m"},
      {Level::warn, "\x1b[31mWRN\x1b[0m"},
      {Level::error, "\x1b[1m\x1b[31mERR\x1b[0m\x1b[0m"},
      {Level::fatal, "\x1b[1m\x1b[31mFTL\x1b[0m\x1b[0m"},
      {Level::panic, "\x1b[1m\x1b[31mPNC\x1b[0m\x1b[0m"},
      {Level::noLevel, "\x1b[1m???\x1b[0m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(consoleLine(c.level, "m", {}, kAfternoon),
              "\x1b[90m3:04PM\x1b[0m " + c.label + " m\n");
  }
}

// The fields part of a line: everything after the message "m".
std::string fieldsPart(std::vector<Field> fields) {
  // Must match the line that info, kAfternoon and the message "m" produce, up to and including
  // that "m".
  const std::string head = "\x1b[90m3:04PM\x1b[0m \x1b[32mINF\x1b[0m m";
  std::string line = consoleLine(Level::info, "m", std::move(fields), kAfternoon);
  EXPECT_EQ(line.substr(0, head.size()), head);
  EXPECT_EQ(line.back(), '\n');
  // The final 1 leaves out the line feed. The space before the first field stays in the result, so
  // expected texts begin with one.
  return line.substr(head.size(), line.size() - head.size() - 1);
}

TEST(ConsoleLine, ValuesAreBareQuotedOrJson) {
  struct Case {
    Field field;
    std::string shown;
  };
  const std::string kName = "\x1b[36mv=\x1b[0m";
  const std::string kError = "\x1b[31merror=\x1b[0m";
  const Case cases[] = {
      {{"error", "EOF"}, " " + kError + "\x1b[31mEOF\x1b[0m"},
      {{"error", ""}, " " + kError + "\x1b[31m\x1b[0m"},
      {{"error", "say \"no\""}, " " + kError + "\x1b[31m\"say \\\"no\\\"\"\x1b[0m"},
      {{"error", "two\nlines"}, " " + kError + "\x1b[31m\"two\\nlines\"\x1b[0m"},
      {{"error", "\x1b[2J"}, " " + kError + "\x1b[31m\"\\x1b[2J\"\x1b[0m"},
      {{"error", "bad \xff byte"}, " " + kError + "\x1b[31m\"bad \ufffd byte\"\x1b[0m"},
      {{"v", ""}, " " + kName},
      {{"v", "http://0.0.0.0:8080"}, " " + kName + "http://0.0.0.0:8080"},
      {{"v", "caf\u00e9"}, " " + kName + "\"caf\u00e9\""},
      {{"v", "\x7f"}, " " + kName + "\"\\u007f\""},
      {{"v", "back\\slash"}, " " + kName + "\"back\\\\slash\""},
      {{"v", std::vector<std::string>{}}, " " + kName + "[]"},
      {{"v", std::vector<std::string>{"a b", "caf\u00e9", "q\"", "<&>", "x\xff"}},
       " " + kName + "[\"a b\",\"caf\u00e9\",\"q\\\"\",\"\\u003c\\u0026\\u003e\",\"x\ufffd\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(fieldsPart({c.field}), c.shown) << c.shown;
}

TEST(ConsoleLine, ErrorFieldFirstThenOthersInByteOrder) {
  // "Zoo" sorts before "a" because upper-case letters have lower byte values, and the name
  // starting with byte 0xc3 comes after "zeta". The two "addr" fields must stay in the order
  // added, 2 before 5.
  std::vector<Field> fields = {
      {"zeta", "1"}, {"addr", "2"}, {"error", "E"}, {"\xc3\xa9t\xc3\xa9", "3"},
      {"Zoo", "4"},  {"addr", "5"}, {"a", "6"},
  };
  EXPECT_EQ(fieldsPart(fields),
            " \x1b[31merror=\x1b[0m\x1b[31mE\x1b[0m"
            " \x1b[36mZoo=\x1b[0m4 \x1b[36ma=\x1b[0m6 \x1b[36maddr=\x1b[0m2 \x1b[36maddr=\x1b[0m5"
            " \x1b[36mzeta=\x1b[0m1 \x1b[36m\xc3\xa9t\xc3\xa9=\x1b[0m3");
}

TEST(ConsoleLine, EmptyMessageKeepsTheSpacingRule) {
  EXPECT_EQ(consoleLine(Level::info, "", {}, kAfternoon),
            "\x1b[90m3:04PM\x1b[0m \x1b[32mINF\x1b[0m \n");
  // Two spaces in a row: one always follows the label, the other precedes each field, and the
  // empty message between them adds nothing.
  EXPECT_EQ(consoleLine(Level::info, "", {{"a", "b"}}, kAfternoon),
            "\x1b[90m3:04PM\x1b[0m \x1b[32mINF\x1b[0m  \x1b[36ma=\x1b[0mb\n");
}

TEST(ConsoleLine, InvalidUtf8IsReplacedInMessageAndNames) {
  // Replacement goes byte by byte here: 0xc0 and 0xaf each give their own U+FFFD. The field name
  // is cleaned like the message and printed without quotes.
  EXPECT_EQ(consoleLine(Level::info, "m\xc0\xaf", {{"n\xff", "v"}}, kAfternoon),
            "\x1b[90m3:04PM\x1b[0m \x1b[32mINF\x1b[0m m\ufffd\ufffd \x1b[36mn\ufffd=\x1b[0mv\n");
}

}  // namespace
}  // namespace console_log
