// Text helpers shared by the option parser and the console log: UTF-8 cleaning, the
// printable test, double-quoted escaping and compact JSON arrays of texts.
// All functions are pure and safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

// Returns `text` with every byte at which no valid UTF-8 sequence begins replaced by U+FFFD,
// one replacement per such byte. Valid means well-formed, not overlong, not a surrogate and
// at most U+10FFFF. Valid text comes back unchanged.
std::string cleanUtf8(std::string_view text);

// Returns true iff Unicode 11.0 assigns `codePoint` a general category L, M, N, P or S, or
// it is U+0020 SPACE.
bool isPrintable(char32_t codePoint);

// Returns true iff every byte of `text` lies in 0x21..0x7E and is neither '"' nor '\\'.
// The empty text is bare.
bool isBare(std::string_view text);

// Returns `text` in double quotes: printable characters as themselves; '"', '\\' and
// \a \b \t \n \v \f \r as backslash escapes; other characters below U+0020 and every byte
// that begins no valid UTF-8 sequence as \x and two hex digits; other non-printable
// characters as \u and four, or from U+10000 up \U and eight, hex digits (all lowercase).
std::string quote(std::string_view text);

// Returns the elements as a JSON array without spaces, e.g. ["a","b"] or []. Each element
// escapes '"', '\\', \n, \r, \t, other characters below U+0020 and U+007F to U+009F
// (\u00xx), '<', '>', '&' and U+2028, U+2029; everything else stands as itself. A byte that begins
// no valid UTF-8 sequence is written as U+FFFD, so the result is always valid JSON.
std::string jsonArray(const std::vector<std::string>& elements);

}  // namespace platform::text
