// The Date text and the plain logger's line.
#include "platform/http/response.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "platform/http/plain_log.h"

namespace http {
namespace {

TEST(HttpDate, FormatsImfFixdate) {
  EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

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
