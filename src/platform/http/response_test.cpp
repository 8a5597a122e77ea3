// The Date text, the plain logger's line, and what a finished response leaves in flight.
#include "platform/http/response.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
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

// The stop resets a connection whose response is partly out: one that went out whole must
// not count as that, whoever wrote it.
TEST(HttpResponse, AResponseSentWholeLeavesNothingInFlight) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  Outgoing out(ends[0]);
  std::atomic<bool> keepAlives{true};
  DateCache date;
  Response response(keepAlives, date, INT_MAX);
  Request req;
  req.method = "GET";
  for (int status : {200, 404, 503}) {
    response.start(out, req, true);
    response.setStatus(status);
    response.finish();
    EXPECT_TRUE(out.messageStarted()) << status;
    EXPECT_FALSE(out.midMessage()) << status;
  }
  ::close(ends[0]);
  ::close(ends[1]);
}

}  // namespace
}  // namespace http
