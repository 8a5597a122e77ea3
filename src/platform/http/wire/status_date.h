// Status texts and the Date field: reason phrases, the IMF-fixdate form, and a per-loop
// cache that formats the current Date once a second.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace http {

// Returns the reason phrase of a status code, or an empty view for an unknown code.
std::string_view statusText(int code);

// Returns t as an IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(std::time_t t);

// The current Date text, formatted again only when the second changes. Belongs to one thread.
class DateCache {
 public:
  // Valid until the next call.
  std::string_view now();

 private:
  std::time_t second_ = -1;
  std::string text_;
};

}  // namespace http
