// ASCII case folding for HTTP tokens and field names, which compare case-insensitively.
#pragma once

#include <algorithm>
#include <string_view>

namespace http {

inline char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Returns true iff a and b are equal apart from the case of ASCII letters.
inline bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lowerAscii(x) == lowerAscii(y);
         });
}

}  // namespace http
