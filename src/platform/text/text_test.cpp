/*
 * Checks the quoting, UTF-8 cleaning, JSON, percent-decoding and trimming helpers against tables
 * of inputs and expected results, each table walked by a loop at the end of its test. One test
 * instead goes through the whole code point range, building its input with a small UTF-8 encoder
 * of its own so that the decoder is not checked against itself. Failure messages show the input or
 * the expected text; where raw bytes could be unreadable they pass through quote, so a defect
 * there also garbles the messages of other tests.
 */
#include "platform/text/text.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/text/ascii.h"

namespace platform::text {
namespace {

// Input and expected output for the quoting and cleaning tables. std::string rather than a C
// string lets a row hold a NUL byte, given an explicit length.
struct Row {
  std::string in;
  std::string out;
};

TEST(TextQuote, EscapesEachKindOfCharacter) {
  const Row rows[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\t\n\v\f\r", R"("\a\b\t\n\v\f\r")"},
      {std::string("\0\x01\x1f", 3), R"("\x00\x01\x1f")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"\x7f", R"("\u007f")"},
      {"\u00a0", R"("\u00a0")"},          // no-break space: Zs
      {"\u00ad", R"("\u00ad")"},          // soft hyphen: Cf
      {"\u2028", R"("\u2028")"},          // line separator: Zl
      {"\ue000", R"("\ue000")"},          // private use
      {"\U0001d173", R"("\U0001d173")"},  // musical symbol: Cf, above U+FFFF
      {"\U000e0001", R"("\U000e0001")"},  // language tag
      {"caf\u00e9", "\"caf\u00e9\""},     // letters stand as themselves
      {"\u2603\U0001f600", "\"\u2603\U0001f600\""},
      {"\xff", R"("\xff")"},                          // every invalid byte on its own
      {"a\xe2\x82z", R"("a\xe2\x82z")"},              // cut-off sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
  };
  for (const auto& row : rows) EXPECT_EQ(quote(row.in), row.out) << row.out;
}

TEST(TextPrintable, FollowsUnicode11) {
  struct Case {
    char32_t codePoint;
    bool printable;
  };
  // Includes neighbours on both sides of a boundary, such as U+1F97A and U+1F97B, to catch an
  // off-by-one in the range lookup. A combining mark (U+0300) counts as printable, a space other
  // than U+0020 (U+3000) does not, and 0x110000 lies beyond Unicode.
  const Case cases[] = {
      {U' ', true},    {U'~', true},      {0x1f, false},    {0x7f, false},
      {0x85, false},   {0xa0, false},     {0x300, true},    {0x378, false},
      {0x3000, false}, {0x1f97a, true},   {0x1f97b, false}, {0x32ff, false},
      {0xfffd, true},  {0x10ffff, false}, {0x20000, true},  {0x110000, false},
  };  // U+1F97A came with 11.0; U+1F97B and U+32FF only after it.
  for (const auto& c : cases) {
    // The cast makes the stream print a number in hex rather than a character type.
    EXPECT_EQ(isPrintable(c.codePoint), c.printable) << std::hex << unsigned(c.codePoint);
  }
}

TEST(TextCleanUtf8, ReplacesEachByteThatBeginsNoValidSequence) {
  // The literal "a\xff" is split before "b" because a hex escape takes in every hex digit that
  // follows, and b is one.
  const Row rows[] = {
      {"", ""},
      {"valid caf\u00e9 \U0001f600", "valid caf\u00e9 \U0001f600"},
      {"a\xff"
       "b",
       "a\ufffd"
       "b"},
      {"\xe2\x82", "\ufffd\ufffd"},                      // cut off at the end
      {"\xe2\x82z", "\ufffd\ufffdz"},                    // cut off before ASCII
      {"\xc0\x80", "\ufffd\ufffd"},                      // overlong NUL
      {"\xe0\x80\xaf", "\ufffd\ufffd\ufffd"},            // overlong three-byte
      {"\xf0\x80\x80\xaf", "\ufffd\ufffd\ufffd\ufffd"},  // overlong four-byte
      {"\xed\xbf\xbf", "\ufffd\ufffd\ufffd"},            // surrogate U+DFFF
      {"\xed\x9f\xbf", "\ud7ff"},                        // just below the surrogates
      {"\xf4\x8f\xbf\xbf", "\U0010ffff"},                // the last code point
      {"\xf4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},
      {"\xf5\x80", "\ufffd\ufffd"},
      {"\x80\xbf", "\ufffd\ufffd"},  // lone continuation bytes
  };
  for (const auto& row : rows) EXPECT_EQ(cleanUtf8(row.in), row.out) << quote(row.in);
}

// Encodes by bit arithmetic alone and does not reject surrogates, which the exhaustive test relies
// on to get malformed input. U+00E9 becomes 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9. The caller
// must keep c at or below 0x10FFFF.
std::string encode(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

TEST(TextCleanUtf8, KeepsEveryCodePointAndRefusesEverySurrogate) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    std::string bytes = encode(c);
    bool surrogate = c >= 0xD800 && c <= 0xDFFF;
    // A surrogate encodes to three bytes, as U+D800 does to ED A0 80. The decoder refuses ED
    // before A0, then meets two lone continuation bytes, hence three replacements.
    std::string expected = surrogate ? "\ufffd\ufffd\ufffd" : bytes;
    // ASSERT stops at the first mismatch; with over a million code points, EXPECT could flood the
    // output.
    ASSERT_EQ(cleanUtf8(bytes), expected) << std::hex << unsigned(c);
  }
}

TEST(TextBare, OnlyVisibleAsciiWithoutQuoteOrBackslash) {
  struct Case {
    std::string text;
    bool bare;
  };
  const Case cases[] = {
      {"", true},           {"EOF", true},        {"http://0.0.0.0:8080", true},
      {"!~", true},         {"two words", false}, {"tab\t", false},
      {"q\"", false},       {"b\\", false},       {"\x7f", false},
      {"caf\u00e9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isBare(c.text), c.bare) << quote(c.text);
}

TEST(TextJsonArray, CompactWithJsonEscapes) {
  struct Case {
    std::vector<std::string> elements;
    std::string json;
  };
  const Case cases[] = {
      {{}, "[]"},
      {{""}, R"([""])"},
      {{"app.js", "index.html"}, R"(["app.js","index.html"])"},
      {{"with space", "caf\u00e9"}, "[\"with space\",\"caf\u00e9\"]"},
      {{"q\"b\\"}, R"(["q\"b\\"])"},
      {{"\n\r\t"}, R"(["\n\r\t"])"},
      {{"\b\f\x01\x1b"}, R"(["\u0008\u000c\u0001\u001b"])"},
      {{"<a>&"}, R"(["\u003ca\u003e\u0026"])"},
      {{"\u2028\u2029"}, R"(["\u2028\u2029"])"},
      {{"\x7e\x7f\u0080\u009b\u009f\u00a0"}, "[\"~\\u007f\\u0080\\u009b\\u009f\u00a0\"]"},
      {{"bad\xff"}, "[\"bad\ufffd\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonArray(c.elements), c.json) << c.json;
}

TEST(TextPercentDecode, DecodesEscapesAndReportsTheFirstMalformedOne) {
  struct Case {
    std::string in;
    bool plusIsSpace;
    std::string out;                 // when it decodes
    std::optional<std::size_t> bad;  // offset of the malformed "%"
  };
  // In "a+b%2B" the escape yields a plus that stays a plus, since decoded output is not scanned
  // again. "%41%zz" reports 3, the second escape, although the first one decoded.
  const Case cases[] = {
      {"/a%20b%2Fc%2e", false, "/a b/c.", std::nullopt},
      {"a+b", false, "a+b", std::nullopt},
      {"a+b%2B", true, "a b+", std::nullopt},
      {"%", false, "", 0},
      {"ab%4", false, "", 2},
      {"%41%zz", false, "", 3},
      {"%4g", true, "", 0},
  };
  for (const auto& c : cases) {
    // Starts non-empty to prove that percentDecode clears the text it is given.
    std::string out = "left over";
    auto bad = percentDecode(c.in, out, c.plusIsSpace);
    EXPECT_EQ(bad, c.bad) << c.in;
    // The output is compared only on success; what a malformed input leaves in it is not pinned
    // down.
    if (!c.bad) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

}  // namespace
}  // namespace platform::text

TEST(TextTrim, DropsOnlyTheGivenBytesAtEitherEnd) {
  struct Case {
    std::string_view in, blanks, out;
  };
  // In the first row the text kept runs from offset 2 to 4, so the inner space survives. A text of
  // blanks alone gives an empty view, and a newline stays unless the blanks name it.
  const Case cases[] = {
      {"  a b\t", " \t", "a b"},       {" \t ", " \t", ""}, {"", " \t", ""}, {"a\n", " \t", "a\n"},
      {"\r\n/x\r\n", " \t\r\n", "/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::text::trim(c.in, c.blanks), c.out) << c.in;
}
