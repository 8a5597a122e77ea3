// Percent-decoding of protocol texts.
#include "platform/text/ascii.h"

namespace platform::text {
namespace {

// Returns 0 to 15, or -1 for a byte that is no hex digit.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lowerAscii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::optional<std::size_t> percentDecode(std::string_view in, std::string& out, bool plusIsSpace) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+' && plusIsSpace) {
      out.push_back(' ');
      continue;
    }
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Both digits must lie inside the text: in "ab%4", i is 2 and 4 < 4 fails, so the result is 2.
    const int high = i + 2 < in.size() ? hexValue(in[i + 1]) : -1;
    const int low = i + 2 < in.size() ? hexValue(in[i + 2]) : -1;
    if (high < 0 || low < 0) return i;
    // "%2F" gives 2 * 16 + 15 = 47, a slash.
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return std::nullopt;
}

}  // namespace platform::text
