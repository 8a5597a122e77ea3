// ASCII helpers for protocol texts (HTTP tokens and field names, connection options): case
// folding, trimming and percent-decoding. Bytes from 0x80 up are left as they are.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

inline char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Returns true iff a and b are equal apart from the case of ASCII letters.
inline bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAscii(x) == lowerAscii(y);
         });
}

// Returns s without the bytes of `blanks` at either end (by default spaces and tabs).
inline std::string_view trim(std::string_view s, std::string_view blanks = " \t") {
  const std::size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// Decodes the %XX escapes of `in` into `out` (cleared first; its storage is reused), with
// "+" standing for a space when plusIsSpace. Returns the offset of the first "%" that does
// not start two hex digits, or nothing when the whole text decoded.
std::optional<std::size_t> percentDecode(std::string_view in, std::string& out,
                                         bool plusIsSpace = false);

}  // namespace platform::text
