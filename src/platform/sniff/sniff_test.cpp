/*
 * Feeds byte strings to sniff::contentType and compares the media type it returns with the
 * expected one. Tables of named cases go through expectTypes, while loops cover the HTML tags and
 * the control bytes. Together they pin down signature matching, the MP4 box rule, the 512-byte
 * window and the fallback to text or binary. In that fallback a disallowed control byte gives
 * binary and its absence gives text, so the type expected after a failed match depends on the
 * filler bytes too.
 */
#include "platform/sniff/sniff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

struct Case {
  const char* name;
  // A std::string, so that a body can hold NUL bytes; a literal with embedded NULs needs the s
  // suffix, since a plain one would end at the first NUL.
  std::string body;
  std::string_view want;
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

void expectTypes(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT, so one wrong case is reported by name and the remaining ones
    // still run.
    EXPECT_EQ(sniff::contentType(c.body), c.want) << c.name;
  }
}

// An ISO base media file starting with an "ftyp" box of the given size and brands.
std::string mp4Box(unsigned size, const std::string& brands) {
  // The size goes in big-endian and just its low 16 bits are written: 24 gives 00 00 00 18 in hex.
  std::string box = {'\0', '\0', static_cast<char>(size >> 8), static_cast<char>(size & 0xFF)};
  box += "ftyp" + brands;
  // Pads with NULs but does not cut, so brands can reach past the declared size: size 16 with 12
  // bytes of brands stays 20 bytes long.
  box.resize(std::max<std::size_t>(box.size(), size), '\0');
  return box;
}

TEST(Sniff, EveryHtmlTagFollowedBySpaceOrAngle) {
  const char* tags[] = {"<!DOCTYPE HTML",
                        "<HTML",
                        "<HEAD",
                        "<SCRIPT",
                        "<IFRAME",
                        "<H1",
                        "<DIV",
                        "<FONT",
                        "<TABLE",
                        "<A",
                        "<STYLE",
                        "<TITLE",
                        "<B",
                        "<BODY",
                        "<BR",
                        "<P",
                        "<!--"};
  for (std::string tag : tags) {
    EXPECT_EQ(sniff::contentType(tag + ">"), kHtml) << tag;
    EXPECT_EQ(sniff::contentType(tag + " x"), kHtml) << tag;
    std::string lower = tag;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(sniff::contentType(lower + ">"), kHtml) << lower;
  }
}

// A tag counts when a space or a closing bracket follows it, so a slash, a line feed or the end of
// the data there falls back to text. The vertical tab case is binary because that byte is not
// skipped as white space and is itself a disallowed control byte.
TEST(Sniff, HtmlEdges) {
  expectTypes({
      {"doctype in lower case", "<!doctype html><title>x</title>", kHtml},
      {"mixed case", "<HtMl lang=en>", kHtml},
      {"leading white space of every kind", "\t\n\f\r  <p>hello</p>", kHtml},
      {"tag at the very end, no byte after it", "<html", kText},
      {"self-closing br", "<br/>", kText},
      {"tag with a longer name", "<header>", kText},
      {"tag followed by a line feed", "<p\n>", kText},
      {"vertical tab is not leading white space", "\v<p>", kBinary},
      {"comment needs a terminator", "<!---->", kText},
      {"doctype needs its single space", "<!DOCTYPE\tHTML>", kText},
      {"stylesheet", "body { color: red; }\n", kText},
      {"script", "import x from './x.js';\nconsole.log(x);\n", kText},
  });
}

// Literals such as the aiff and wasm ones are split because a hex escape takes in the hex digits
// that follow: \x03 directly before AIFF would swallow the A.
TEST(Sniff, EveryOtherSignature) {
  expectTypes({
      {"xml", "<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"xml after white space", "\n <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml is case-sensitive", "<?XML version=\"1.0\"?>", kText},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhello", kText},
      {"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"bmp", "BM\x36\x00"s, "image/bmp"},
      {"gif87a", "GIF87a\x01\x00"s, "image/gif"},
      {"gif89a", "GIF89a\x01\x00"s, "image/gif"},
      {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      {"aiff",
       "FORM\x00\x01\x02\x03"
       "AIFFCOMM"s,
       "audio/aiff"},
      {"mp3 with id3", "ID3\x04\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"avi",
       "RIFF\xFF\xFF\xFF\xFF"
       "AVI LIST"s,
       "video/avi"},
      {"wave", "RIFF\x10\x20\x30\x40WAVEfmt "s, "audio/wave"},
      {"mp4", mp4Box(24, "mp42\x00\x00\x00\x00isommp41"s), "video/mp4"},
      {"webm", "\x1A\x45\xDF\xA3\x9F"s, "video/webm"},
      {"embedded opentype", std::string(34, '\x07') + "LP", "application/vnd.ms-fontobject"},
      {"truetype", "\x00\x01\x00\x00\x00\x0F"s, "font/ttf"},
      {"opentype", "OTTO\x00\x0A"s, "font/otf"},
      {"font collection", "ttcf\x00\x01"s, "font/collection"},
      {"woff", "wOFF\x00\x01"s, "font/woff"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar 4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\x01\x00\x33"s, "application/x-rar-compressed"},
      {"wasm",
       "\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
  });
}

// The near misses show which fallback applies: the RIFF and FORM cases hold NUL size bytes and
// become binary, while 35 letters before LP leave plain text.
TEST(Sniff, MasksIgnoreOnlyTheMaskedBytes) {
  expectTypes({
      {"utf-16be bom, any two bytes after", "\xFE\xFF\xAB\xCD"s, "text/plain; charset=utf-16be"},
      {"riff size bytes are free", "RIFF\x00\x00\x00\x00WAVE"s, "audio/wave"},
      {"riff form must match", "RIFF\x00\x00\x00\x00WAVX"s, kBinary},
      {"aiff needs FORM",
       "FORX\x00\x00\x00\x00"
       "AIFF"s,
       kBinary},
      {"webp needs VP", "RIFF\x00\x00\x00\x00WEBPXX"s, kBinary},
      {"eot: any 34 bytes then LP", std::string(34, 'z') + "LP", "application/vnd.ms-fontobject"},
      {"eot: LP one byte late", std::string(35, 'z') + "LP", kText},
  });
}

// The major brand sits at byte 8, the minor version at 12, and compatible brands start at 16. The
// rejected boxes end as binary because their size bytes contain NULs.
TEST(Sniff, Mp4Rule) {
  expectTypes({
      {"major brand mp4", mp4Box(16, "mp41\x00\x00\x00\x00"s), "video/mp4"},
      {"compatible brand at 16", mp4Box(20, "isom\x00\x00\x00\x00mp41"s), "video/mp4"},
      {"compatible brand at 20", mp4Box(24, "isom\x00\x00\x00\x00isommp42"s), "video/mp4"},
      {"brand past the box", mp4Box(16, "isom\x00\x00\x00\x00mp41"s), kBinary},
      {"box size not a multiple of 4", mp4Box(18, "mp41\x00\x00\x00\x00"s), kBinary},
      {"box longer than the data", mp4Box(16, "mp41\x00\x00\x00\x00"s).substr(0, 12), kBinary},
      {"fewer than 12 bytes",
       "\x00\x00\x00\x08"
       "ftypmp4"s,
       kBinary},
      {"not ftyp", mp4Box(16, "mp41\x00\x00\x00\x00"s).replace(4, 4, "moov"), kBinary},
  });
  std::string tooLong = mp4Box(16, "mp41\x00\x00\x00\x00"s);
  tooLong[2] = '\x02';  // box size 528, more than the window holds
  // The 528 declared bytes are present and 528 is a multiple of 4, so the 512-byte window alone
  // causes the rejection.
  tooLong.resize(600, '\0');
  EXPECT_EQ(sniff::contentType(tooLong), kBinary);
}

TEST(Sniff, ShortInputsMatchNoLongerPattern) {
  expectTypes({
      {"gif prefix", "GIF8", kText},
      {"png prefix", "\x89PN", kText},
      {"utf-16 bom alone", "\xFE\xFF", kText},
      {"icon prefix", "\x00\x00\x01"s, kBinary},
      {"one letter", "B", kText},
      {"nothing", "", kText},
  });
}

TEST(Sniff, TextOrBinary) {
  for (int c = 0; c < 0x20; ++c) {
    const bool allowed = c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x1B;
    // The letters in front keep the byte away from the start, where white space is skipped and
    // signatures are matched.
    const std::string body = "plain " + std::string(1, static_cast<char>(c)) + " text";
    EXPECT_EQ(sniff::contentType(body), allowed ? kText : kBinary) << "byte " << c;
  }
  expectTypes({
      {"utf-8 letters",
       "gr\xC3\xBC\xC3\x9F"
       "e",
       kText},
      {"delete and high bytes", "\x7F\x80\xFF", kText},
  });
}

TEST(Sniff, OnlyTheFirst512BytesCount) {
  // The NUL is byte 513 here and goes unseen; one letter fewer makes it byte 512 and turns the
  // result to binary.
  EXPECT_EQ(sniff::contentType(std::string(512, 'a') + '\x00'), kText);
  EXPECT_EQ(sniff::contentType(std::string(511, 'a') + '\x00'), kBinary);
  const std::string spaces(507, ' ');
  // 507 spaces and six characters put the closing bracket at byte 513, so the tag has no
  // terminator within the window; dropping one space brings it to byte 512.
  EXPECT_EQ(sniff::contentType(spaces + "<html>"), kText) << "terminator at byte 513";
  EXPECT_EQ(sniff::contentType(spaces.substr(1) + "<html>"), kHtml) << "terminator at byte 512";
}

}  // namespace
