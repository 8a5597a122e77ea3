// The plain logger's line format and its one write.
#include "platform/http/plain_log.h"

#include "platform/output/output.h"

namespace http {

std::string plainLogLine(std::time_t t, std::string_view message) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char prefix[32];
  std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(prefix, n);
  line.append(message);
  // The prefix keeps the line from being empty, so back() is valid even for an empty message.
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void plainLog(std::string_view message) {
  (void)platform::output::writeStderr(plainLogLine(std::time(nullptr), message));
}

}  // namespace http
