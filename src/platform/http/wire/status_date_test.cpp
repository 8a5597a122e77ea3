// The Date text.
#include "platform/http/wire/status_date.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace http {
namespace {

// Sets the process's time zone for its scope, and puts back the one it had: the Date text
// is the same in every zone, so a test under a zone far from UTC tells it from local time.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* before = std::getenv("TZ")) before_ = before;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (before_) {
      ::setenv("TZ", before_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  TimeZone(const TimeZone&) = delete;
  TimeZone& operator=(const TimeZone&) = delete;

 private:
  std::optional<std::string> before_;
};

TEST(HttpDate, KnownInstantsAreImfFixdatesInUtcWhateverTheLocalZone) {
  struct Case {
    std::time_t instant;
    const char* text;
  };
  // Every day and month name, leap days, the last second of a year, and instants past 2038.
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},          {946684799, "Fri, 31 Dec 1999 23:59:59 GMT"},
      {951825600, "Tue, 29 Feb 2000 12:00:00 GMT"},  {1000000000, "Sun, 09 Sep 2001 01:46:40 GMT"},
      {1234567890, "Fri, 13 Feb 2009 23:31:30 GMT"}, {1330837567, "Sun, 04 Mar 2012 05:06:07 GMT"},
      {1462007349, "Sat, 30 Apr 2016 09:09:09 GMT"}, {1558389601, "Mon, 20 May 2019 22:00:01 GMT"},
      {1577836800, "Wed, 01 Jan 2020 00:00:00 GMT"}, {1622959566, "Sun, 06 Jun 2021 06:06:06 GMT"},
      {1720117800, "Thu, 04 Jul 2024 18:30:00 GMT"}, {1786752059, "Sat, 15 Aug 2026 00:00:59 GMT"},
      {1823003820, "Fri, 08 Oct 2027 13:57:00 GMT"}, {1920625871, "Mon, 11 Nov 2030 11:11:11 GMT"},
      {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"}, {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
  };
  // POSIX zone texts, which need no zone database: 14 hours east of UTC and 12 west.
  for (const char* zone : {"<+14>-14", "<-12>12"}) {
    SCOPED_TRACE(zone);
    const TimeZone local(zone);
    for (const Case& c : cases) EXPECT_EQ(formatHttpDate(c.instant), c.text) << c.instant;
  }
}

}  // namespace
}  // namespace http
