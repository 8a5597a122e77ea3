// The signature table, tried in order, and the text-or-binary rule that decides when no
// signature matches.
#include "platform/sniff/sniff.h"

#include <algorithm>
#include <cstdint>

namespace sniff {
namespace {

using namespace std::string_view_literals;

// How a signature's pattern is compared with the window.
enum class Rule {
  htmlTag,          // after leading white space, ASCII case-insensitive, then a space or ">"
  afterWhitespace,  // after leading white space, byte for byte
  masked,           // at the start, window[i] & mask[i] == pattern[i]; no mask: byte for byte
  mp4,              // the ISO base media "ftyp" box naming an mp4 brand
};

// The views point at string literals and so stay valid for the whole program, which lets
// contentType return type directly.
struct Signature {
  Rule rule;
  std::string_view pattern;
  // Either empty or exactly as long as pattern, because matchesMasked reads both with the same
  // index.
  std::string_view mask;
  std::string_view type;
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";
constexpr std::string_view kWhitespace = "\t\n\f\r "sv;

// The tag must be given in upper case: only the bytes of the body are folded before the
// comparison.
constexpr Signature html(std::string_view upperCaseTag) {
  return {Rule::htmlTag, upperCaseTag, {}, kHtml};
}
constexpr Signature exact(std::string_view pattern, std::string_view type) {
  return {Rule::masked, pattern, {}, type};
}
// Where the mask byte is 0 the pattern byte must be 0 too, or the signature could never match. The
// RIFF entries use this to skip the four bytes after the name.
constexpr Signature masked(std::string_view pattern, std::string_view mask, std::string_view type) {
  return {Rule::masked, pattern, mask, type};
}

// The first match wins. Patterns holding a zero byte need the sv suffix, since a view made from a
// plain literal ends at the first zero. Some literals are split because a hex escape takes in
// every hex digit after it: "\x00asm" would swallow the "a". "<B" before "<BODY" does no harm, as
// a tag must be followed by a space or ">".
constexpr Signature kSignatures[] = {
    html("<!DOCTYPE HTML"),
    html("<HTML"),
    html("<HEAD"),
    html("<SCRIPT"),
    html("<IFRAME"),
    html("<H1"),
    html("<DIV"),
    html("<FONT"),
    html("<TABLE"),
    html("<A"),
    html("<STYLE"),
    html("<TITLE"),
    html("<B"),
    html("<BODY"),
    html("<BR"),
    html("<P"),
    html("<!--"),
    {Rule::afterWhitespace, "<?xml", {}, "text/xml; charset=utf-8"},
    exact("%PDF-", "application/pdf"),
    exact("%!PS-Adobe-", "application/postscript"),
    masked("\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
    masked("\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"),
    exact("\xEF\xBB\xBF", kText),
    exact("\x00\x00\x01\x00"sv, "image/x-icon"),
    exact("\x00\x00\x02\x00"sv, "image/x-icon"),
    exact("BM", "image/bmp"),
    exact("GIF87a", "image/gif"),
    exact("GIF89a", "image/gif"),
    masked("RIFF\x00\x00\x00\x00WEBPVP"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"),
    exact("\x89PNG\x0D\x0A\x1A\x0A", "image/png"),
    exact("\xFF\xD8\xFF", "image/jpeg"),
    masked("FORM\x00\x00\x00\x00"
           "AIFF"sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"),
    exact("ID3", "audio/mpeg"),
    exact("OggS\x00"sv, "application/ogg"),
    exact("MThd\x00\x00\x00\x06"sv, "audio/midi"),
    masked("RIFF\x00\x00\x00\x00"
           "AVI "sv,
           "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"),
    masked("RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
           "audio/wave"),
    {Rule::mp4, {}, {}, "video/mp4"},
    exact("\x1A\x45\xDF\xA3", "video/webm"),
    masked("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
           "application/vnd.ms-fontobject"),
    exact("\x00\x01\x00\x00"sv, "font/ttf"),
    exact("OTTO", "font/otf"),
    exact("ttcf", "font/collection"),
    exact("wOFF", "font/woff"),
    exact("wOF2", "font/woff2"),
    exact("\x1F\x8B\x08", "application/x-gzip"),
    exact("PK\x03\x04", "application/zip"),
    exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
    exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),
    exact("\x00"
          "asm"sv,
          "application/wasm"),
};

unsigned char byteAt(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

unsigned char upperAscii(unsigned char c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }

// For "<html>" the first five bytes, folded to upper case, equal "<HTML" and the sixth is the
// terminator. "<html" at the very end of the data fails for lack of that sixth byte, and a line
// break after the tag is no terminator either.
bool matchesHtmlTag(std::string_view upperCaseTag, std::string_view afterWs) {
  if (afterWs.size() <= upperCaseTag.size()) return false;  // the terminating byte is needed
  for (std::size_t i = 0; i < upperCaseTag.size(); ++i) {
    if (upperAscii(byteAt(afterWs, i)) != byteAt(upperCaseTag, i)) return false;
  }
  const char terminator = afterWs[upperCaseTag.size()];
  return terminator == ' ' || terminator == '>';
}

bool matchesMasked(std::string_view pattern, std::string_view mask, std::string_view d) {
  if (mask.empty()) return d.starts_with(pattern);
  // Masked-out bytes must still be present: a UTF-16 byte-order mark matches only when two more
  // bytes follow it.
  if (d.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if ((byteAt(d, i) & byteAt(mask, i)) != byteAt(pattern, i)) return false;
  }
  return true;
}

// The box starts with its size as four big-endian bytes, then "ftyp", the major brand at 8, a
// version at 12 and further brands from 16 on. A size of 00 00 00 18 is 24, so the brands at 16
// and 20 are tried after the major one.
bool matchesMp4(std::string_view d) {
  if (d.size() < 12) return false;
  // Each byte is widened before the shift; as an int, a first byte of 0x80 or more would overflow
  // when moved up by 24.
  const std::size_t boxSize = std::size_t{byteAt(d, 0)} << 24 | std::size_t{byteAt(d, 1)} << 16 |
                              std::size_t{byteAt(d, 2)} << 8 | std::size_t{byteAt(d, 3)};
  // The whole box has to lie inside the window, so one larger than 512 bytes is not recognised.
  // This also keeps every substr in the loop below within d.
  if (d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  // Three bytes are compared, so "mp41" and "mp42" both count.
  if (d.substr(8, 3) == "mp4") return true;
  for (std::size_t i = 16; i < boxSize; i += 4) {
    if (d.substr(i, 3) == "mp4") return true;
  }
  return false;
}

bool matches(const Signature& s, std::string_view d, std::string_view afterWs) {
  switch (s.rule) {
    case Rule::htmlTag:
      return matchesHtmlTag(s.pattern, afterWs);
    case Rule::afterWhitespace:
      return afterWs.starts_with(s.pattern);
    case Rule::masked:
      return matchesMasked(s.pattern, s.mask, d);
    case Rule::mp4:
      return matchesMp4(d);
  }
  // Every Rule returns above; this covers a value outside the enumeration.
  return false;
}

// Every control byte but tab, line feed, form feed, carriage return and escape.
bool isBinaryByte(unsigned char c) {
  // The clear bits are 9, 10, 12, 13 and 27, the five controls that occur in text. Vertical tab,
  // 11, stays binary.
  constexpr std::uint32_t kBinaryControls = 0xF7FFC9FF;  // bit c set for binary byte c < 0x20
  // The range test has to come first, because shifting a 32-bit value by 32 or more is undefined.
  // Bytes from 0x20 up, including 0x7F and all of UTF-8's multi-byte sequences, count as text.
  return c < 0x20 && (kBinaryControls >> c & 1) != 0;
}

}  // namespace

std::string_view contentType(std::string_view data) {
  const std::string_view d = data.substr(0, kWindow);
  // With nothing but white space the search returns npos, which substr would reject with an
  // exception; min turns it into the size and afterWs becomes empty.
  const std::string_view afterWs = d.substr(std::min(d.find_first_not_of(kWhitespace), d.size()));
  for (const Signature& s : kSignatures) {
    if (matches(s, d, afterWs)) return s.type;
  }
  // Reached only when no signature matched. An empty window has no binary byte and so comes out as
  // text.
  const bool binary = std::any_of(
      d.begin(), d.end(), [](char c) { return isBinaryByte(static_cast<unsigned char>(c)); });
  return binary ? kBinary : kText;
}

}  // namespace sniff
