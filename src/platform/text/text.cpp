// UTF-8 decoding and the escaping rules built on it.
#include "platform/text/text.h"

#include <algorithm>
#include <iterator>

namespace platform::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

struct CodePointRange {
  char32_t first;
  char32_t last;
};

constexpr CodePointRange kPrintable[] = {
#include "platform/text/printable_table.inc"
};

// One step of decoding: the code point at the front of the text and its length in bytes.
// `valid` is false when no valid sequence begins there; `length` is then 1.
struct Decoded {
  char32_t codePoint;
  std::size_t length;
  bool valid;
};

Decoded decodeFront(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length;
  char32_t codePoint;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, codePoint = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, codePoint = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, codePoint = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return {0, 1, false};
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return {0, 1, false};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0, 1, false};
    codePoint = (codePoint << 6) | (byte(i) & 0x3F);
  }
  return {codePoint, length, true};
}

void appendHex(std::string& out, unsigned value, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

// Calls `each(piece, decoded)` for every decoded step of `text`, front to back.
template <class Each>
void forEachCodePoint(std::string_view text, Each each) {
  while (!text.empty()) {
    Decoded decoded = decodeFront(text);
    each(text.substr(0, decoded.length), decoded);
    text.remove_prefix(decoded.length);
  }
}

// The backslash escapes that quoted texts and JSON strings share; empty for any other.
std::string_view sharedEscape(char32_t c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return {};
  }
}

// The backslash escapes of quoted texts; empty for any other character.
std::string_view quoteEscape(char32_t c) {
  switch (c) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\v':
      return "\\v";
    case '\f':
      return "\\f";
    default:
      return sharedEscape(c);
  }
}

void appendQuotedCodePoint(std::string& out, std::string_view piece, char32_t c) {
  if (auto escape = quoteEscape(c); !escape.empty()) {
    out += escape;
  } else if (isPrintable(c)) {
    out += piece;
  } else if (c < 0x20) {
    out += "\\x", appendHex(out, c, 2);
  } else if (c < 0x10000) {
    out += "\\u", appendHex(out, c, 4);
  } else {
    out += "\\U", appendHex(out, c, 8);
  }
}

// Returns true iff a JSON string writes `c` as \u and four hex digits: the C0 and C1
// controls and DEL (so no escape sequence reaches a terminal), the HTML specials and the
// JavaScript line breaks.
bool isJsonEscaped(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == '<' || c == '>' || c == '&' || c == 0x2028 ||
         c == 0x2029;
}

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  forEachCodePoint(text, [&](std::string_view piece, const Decoded& d) {
    if (!d.valid) {
      out += kReplacement;
      return;
    }
    if (auto escape = sharedEscape(d.codePoint); !escape.empty()) {
      out += escape;
    } else if (isJsonEscaped(d.codePoint)) {
      out += "\\u", appendHex(out, d.codePoint, 4);
    } else {
      out += piece;
    }
  });
  out += '"';
}

}  // namespace

std::string cleanUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  forEachCodePoint(text, [&](std::string_view piece, const Decoded& d) {
    out += d.valid ? piece : kReplacement;
  });
  return out;
}

bool isPrintable(char32_t codePoint) {
  auto after = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), codePoint,
                                [](char32_t c, const CodePointRange& r) { return c < r.first; });
  return after != std::begin(kPrintable) && codePoint <= std::prev(after)->last;
}

bool isBare(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c >= 0x21 && c <= 0x7E && c != '"' && c != '\\'; });
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  forEachCodePoint(text, [&](std::string_view piece, const Decoded& d) {
    if (d.valid) {
      appendQuotedCodePoint(out, piece, d.codePoint);
    } else {
      out += "\\x", appendHex(out, static_cast<unsigned char>(piece[0]), 2);
    }
  });
  out += '"';
  return out;
}

std::string jsonArray(const std::vector<std::string>& elements) {
  std::string out = "[";
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += ',';
    appendJsonString(out, elements[i]);
  }
  out += ']';
  return out;
}

}  // namespace platform::text
