// Fuzzes console line rendering with arbitrary field values (texts and lists of texts) at
// every level. Every line is valid UTF-8, holds exactly one line feed, at its end, and has
// no ESC byte but those of its own colour sequences, whatever bytes the values held.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "console_log/console_line.h"
#include "console_log/console_log.h"
#include "fuzz_input.h"

namespace {

using console_log::Field;
using fuzz::require;

// The field names the system uses, and some that sort around them.
constexpr std::string_view kNames[] = {"error", "addr", "dirlist", "a", "zz", "Error"};

// Messages are fixed texts in the system: printable, without control bytes.
std::string messageFrom(std::string_view bytes) {
  std::string message(bytes);
  for (char& c : message) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return message;
}

std::vector<Field> fieldsFrom(fuzz::FuzzInput& input) {
  std::vector<Field> fields;
  while (!input.empty()) {
    std::uint8_t choice = input.byte();
    std::string name(kNames[choice % std::size(kNames)]);
    if (choice & 0x80) {
      std::vector<std::string> list;
      for (int count = input.byte() % 4; count > 0; --count) list.emplace_back(input.text());
      fields.push_back({name, list});
    } else {
      fields.push_back({name, std::string(input.text())});
    }
  }
  return fields;
}

// Returns the length of the colour sequence at the front of text, or 0 when none is there.
std::size_t colourSequence(std::string_view text) {
  for (std::string_view code : {"0", "1", "31", "32", "33", "36", "90"}) {
    std::string sequence = "\x1b[" + std::string(code) + "m";
    if (text.starts_with(sequence)) return sequence.size();
  }
  return 0;
}

bool validUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80                    ? 1
                         : lead >= 0xC2 && lead <= 0xDF ? 2
                         : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                        : 0;
    if (length == 0 || i + length > text.size()) return false;
    char32_t point = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kLeast[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

void checkLine(std::string_view line) {
  require(!line.empty() && line.back() == '\n', "the line does not end in a line feed");
  require(line.find('\n') == line.size() - 1, "the line holds a second line feed");
  require(line.find('\r') == std::string_view::npos, "the line holds a carriage return");
  require(validUtf8(line), "the line is not valid UTF-8");
  for (std::size_t at = line.find('\x1b'); at != std::string_view::npos;
       at = line.find('\x1b', at + 1)) {
    require(colourSequence(line.substr(at)) != 0, "an ESC byte outside a colour sequence");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  auto level = static_cast<console_log::Level>(input.byte() % 8);
  std::tm time{};
  time.tm_hour = input.byte() % 24;
  time.tm_min = input.byte() % 60;
  std::string message = messageFrom(input.text());
  checkLine(console_log::consoleLine(level, message, fieldsFrom(input), time));
  return 0;
}
