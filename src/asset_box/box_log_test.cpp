/*
 * Checks the box's error line from its parts to its output: the local time stamp, the coloured and
 * plain forms, the choice between them and the line actually written. Time zone and run
 * environment are process-wide, so each case sets them through ScopedEnv, which restores the old
 * value when the case ends. Standard output is replaced by a capture or by a pseudo-terminal to
 * drive the terminal test both ways.
 */
#include "asset_box/box_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "captured_fd.h"

namespace asset_box {
namespace {

// Sets an environment variable (or removes it, for nullopt) for the life of the object.
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so the name must outlive the object, as a literal does.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied because the setenv that follows may invalidate the pointer from
    // getenv. If there was none, old_ stays empty and the destructor removes the variable.
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
    // localtime_r need not look at TZ again by itself, so without this call a changed zone could
    // go unnoticed.
    tzset();
  }
  const char* name_;
  std::optional<std::string> old_;
};

TEST(BoxLog, TimeIsLocalRfc3339WithTheZoneOffset) {
  const std::time_t when = 1574258587;  // 2019-11-20T14:03:07Z
  struct Case {
    const char* zone;
    const char* expected;
  };
  // POSIX zone strings count the offset westwards, so CET-1 is one hour ahead of UTC and <-10>10
  // is ten hours behind. The zones with 30 and 45 minutes check the minutes part on both sides of
  // zero.
  for (const Case& c : std::vector<Case>{{"UTC0", "2019-11-20T14:03:07Z"},
                                         {"CET-1", "2019-11-20T15:03:07+01:00"},
                                         {"<-0330>3:30", "2019-11-20T10:33:07-03:30"},
                                         {"<+0545>-5:45", "2019-11-20T19:48:07+05:45"},
                                         {"<-10>10", "2019-11-20T04:03:07-10:00"}}) {
    ScopedEnv zone("TZ", c.zone);
    EXPECT_EQ(rfc3339Local(when), c.expected) << c.zone;
  }
}

TEST(BoxLog, ColouredLine) {
  EXPECT_EQ(boxErrorLine("[frontend/dist] error walking EOF", "2019-11-20T14:03:07+01:00", true),
            "\x1b[31mERRO\x1b[0m[2019-11-20T14:03:07+01:00] [frontend/dist] error walking EOF\n");
}

TEST(BoxLog, PlainLineQuotesAllButSimpleValues) {
  struct Case {
    const char* message;
    const char* written;
  };
  // The escape byte is written as the four characters \x1b, while the UTF-8 bytes of é are quoted
  // but left unchanged.
  for (const Case& c : std::vector<Case>{
           {"[d] error walking x", R"("[d] error walking x")"},
           {"aZ09+-./@^_", "aZ09+-./@^_"},
           {"", R"("")"},
           {"a=b", R"("a=b")"},
           {"a:b", R"("a:b")"},
           {"say \"hi\"\\", R"("say \"hi\"\\")"},
           {"line\nbreak\x1b", R"("line\nbreak\x1b")"},
           {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
       }) {
    EXPECT_EQ(boxErrorLine(c.message, "2019-11-20T14:03:07Z", false),
              std::string("level=error time=\"2019-11-20T14:03:07Z\" msg=") + c.written + "\n")
        << c.message;
  }
}

TEST(BoxLog, RunEnvironmentChoosesTheForm) {
  struct Case {
    std::optional<std::string> environment;
    bool coloured;
  };
  // The match is exact: an empty value and "Development" both give the plain form.
  for (const Case& c : std::vector<Case>{{std::nullopt, true},
                                         {"development", true},
                                         {"production", false},
                                         {"", false},
                                         {"Development", false}}) {
    ScopedEnv environment("SUNNY_ENV", c.environment);
    testsupport::CapturedFd out(STDOUT_FILENO);  // standard output is not a terminal here
    EXPECT_EQ(colouredForm(), c.coloured) << c.environment.value_or("(unset)");
    writeBoxError("[root] error walking EOF");
    const std::string line = out.text();
    EXPECT_EQ(line.starts_with("\x1b[31mERRO\x1b[0m["), c.coloured) << line;
    EXPECT_EQ(line.starts_with("level=error time=\""), !c.coloured) << line;
    EXPECT_TRUE(line.ends_with(c.coloured ? "] [root] error walking EOF\n"
                                          : " msg=\"[root] error walking EOF\"\n"))
        << line;
  }
}

TEST(BoxLog, TerminalGetsColoursWhateverTheRunEnvironment) {
  ScopedEnv environment("SUNNY_ENV", "production");
  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  const int saved = dup(STDOUT_FILENO);
  dup2(terminal, STDOUT_FILENO);
  const bool coloured = colouredForm();
  // Standard output is put back before the check, so that a failure message does not go to the
  // pseudo-terminal.
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(terminal);
  close(master);
  EXPECT_TRUE(coloured);
}

}  // namespace
}  // namespace asset_box
