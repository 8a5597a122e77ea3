#include "console_log/console_line.h"

#include <gtest/gtest.h>

#include "console_log/console_log.h"

namespace console_log {
namespace {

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

}  // namespace
}  // namespace console_log
