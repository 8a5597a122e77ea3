// The asset box's error line on standard output.
#include "asset_box/box_log.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "platform/output/output.h"
#include "platform/text/text.h"

namespace asset_box {
namespace {

// Guards standard output for the whole of one box error line.
std::mutex boxLogMutex;

// Compares against ASCII ranges, so the locale plays no part and bytes of 0x80 and above force
// quotes. An empty value is refused so that it is written as "" and not as nothing after the
// equals sign.
bool isPlainBare(std::string_view value) {
  if (value.empty()) return false;
  for (const char c : value) {
    const bool letterOrDigit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letterOrDigit && std::string_view("+-./@^_").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// A time such as 2019-11-20T14:03:07Z is quoted because of its colons, while the level error stays
// bare.
void appendPair(std::string& line, std::string_view name, std::string_view value) {
  line.append(name).append("=");
  if (isPlainBare(value)) {
    line.append(value);
  } else {
    line.append(platform::text::quote(value));
  }
}

}  // namespace

std::string rfc3339Local(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  // The date and time take 19 characters and the offset 6, so 40 leaves ample room for the final
  // NUL.
  char text[40];
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(text, length) + "Z";
  // The sign is removed before dividing, so both parts come out positive: -12600 seconds gives 210
  // minutes, written as -03:30.
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  std::snprintf(text + length, sizeof text - length, "%c%02ld:%02ld", offset < 0 ? '-' : '+',
                minutes / 60, minutes % 60);
  return text;
}

std::string boxErrorLine(std::string_view message, std::string_view time, bool coloured) {
  std::string line;
  if (coloured) {
    line.append("\x1b[31mERRO\x1b[0m[").append(time).append("] ").append(message);
  } else {
    appendPair(line, "level", "error");
    line.append(" ");
    appendPair(line, "time", time);
    line.append(" ");
    appendPair(line, "msg", message);
  }
  line.append("\n");
  return line;
}

bool colouredForm() {
  const char* environment = std::getenv("SUNNY_ENV");
  // An empty SUNNY_ENV counts as set and is not "development", so the terminal test decides.
  if (environment == nullptr || std::string_view(environment) == "development") return true;
  return isatty(STDOUT_FILENO) == 1;
}

void writeBoxError(std::string_view message) {
  // The line is complete before the lock is taken, so the lock covers only the write.
  const std::string line = boxErrorLine(message, rfc3339Local(std::time(nullptr)), colouredForm());
  std::lock_guard<std::mutex> lock(boxLogMutex);
  (void)platform::output::writeAll(STDOUT_FILENO, line);  // a failed write loses the line
}

}  // namespace asset_box
