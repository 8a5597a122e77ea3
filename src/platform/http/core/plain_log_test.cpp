// The plain logger's line.
#include "platform/http/core/plain_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace http {
namespace {

TEST(HttpPlainLog, LinesCarryTheLocalTimeAndEndInOneLineFeed) {
  const char* saved = std::getenv("TZ");
  std::string savedTz = saved ? saved : "";
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(plainLogLine(1257894000, "http: Accept error: x; retrying in 5ms"),
            "2009/11/10 23:00:00 http: Accept error: x; retrying in 5ms\n");
  EXPECT_EQ(plainLogLine(1257894000, "trace\n"), "2009/11/10 23:00:00 trace\n");
  setenv("TZ", "JST-9", 1);
  tzset();
  EXPECT_EQ(plainLogLine(1257894000, "x"), "2009/11/11 08:00:00 x\n");
  if (saved) {
    setenv("TZ", savedTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace http
