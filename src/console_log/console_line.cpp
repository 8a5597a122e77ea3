// Layout of a console line: time, level label, message, then the fields.
#include "console_log/console_line.h"

#include <algorithm>

#include "console_log/console_log.h"
#include "platform/text/text.h"

namespace console_log {
namespace {

constexpr std::string_view kErrorField = "error";

// ANSI display attribute numbers. The enum is unscoped so that std::to_string takes a value as an
// integer; `bold` is a weight, not a colour, and so can be combined with one.
enum Colour { bold = 1, red = 31, green = 32, yellow = 33, cyan = 36, darkGrey = 90 };

// The closing code resets every attribute, not just this one. Nesting, as for bold red labels,
// therefore works only while the inner text ends where the outer one does.
std::string coloured(Colour colour, std::string_view text) {
  std::string out = "\x1b[" + std::to_string(colour) + "m";
  out += text;
  out += "\x1b[0m";
  return out;
}

std::string levelLabel(Level level) {
  switch (level) {
    case Level::debug:
      return coloured(yellow, "DBG");
    case Level::info:
      return coloured(green, "INF");
    case Level::warn:
      return coloured(red, "WRN");
    case Level::error:
      return coloured(bold, coloured(red, "ERR"));
    case Level::fatal:
      return coloured(bold, coloured(red, "FTL"));
    case Level::panic:
      return coloured(bold, coloured(red, "PNC"));
    // Reached by noLevel and disabled, which have no label of their own.
    default:
      return coloured(bold, "???");
  }
}

// 15:04 as "3:04PM", 00:05 as "12:05AM".
std::string clockText(const std::tm& time) {
  // Hours 0 and 12 both leave remainder 0 and show as 12; 15 gives 3.
  int hour = time.tm_hour % 12 == 0 ? 12 : time.tm_hour % 12;
  std::string out = std::to_string(hour) + ":";
  if (time.tm_min < 10) out += '0';
  out += std::to_string(time.tm_min);
  out += time.tm_hour < 12 ? "AM" : "PM";
  return out;
}

// Visitor for Field::value with one overload per alternative; a new alternative needs its own
// here, or std::visit does not compile.
struct ValueText {
  std::string operator()(const std::string& text) const {
    return platform::text::isBare(text) ? text : platform::text::quote(text);
  }
  std::string operator()(const std::vector<std::string>& texts) const {
    return platform::text::jsonArray(texts);
  }
};

std::string fieldText(const Field& field) {
  std::string value = std::visit(ValueText{}, field.value);
  if (field.name == kErrorField) {
    return coloured(red, field.name + "=") + coloured(red, value);
  }
  return coloured(cyan, field.name + "=") + value;
}

// Changes the field in place. The else branch may use std::get because a list is the only other
// alternative.
void cleanTexts(Field& field) {
  field.name = platform::text::cleanUtf8(field.name);
  if (auto* text = std::get_if<std::string>(&field.value)) {
    *text = platform::text::cleanUtf8(*text);
  } else {
    for (auto& element : std::get<std::vector<std::string>>(field.value)) {
      element = platform::text::cleanUtf8(element);
    }
  }
}

// The field "error" first, the rest by name; fields of equal rank keep the order added.
void orderFields(std::vector<Field>& fields) {
  // `rest` is the first field not named "error", so the sort below leaves the error fields alone:
  // zeta, error, addr becomes error, addr, zeta. Both steps are stable, which keeps repeated names
  // in the order added.
  auto rest = std::stable_partition(fields.begin(), fields.end(),
                                    [](const Field& f) { return f.name == kErrorField; });
  std::stable_sort(rest, fields.end(),
                   [](const Field& a, const Field& b) { return a.name < b.name; });
}

}  // namespace

std::string consoleLine(Level level, std::string_view message, std::vector<Field> fields,
                        const std::tm& localTime) {
  // Cleaning comes before ordering, so that names are compared in the form in which they are
  // printed.
  for (auto& field : fields) cleanTexts(field);
  orderFields(fields);
  std::string line = coloured(darkGrey, clockText(localTime)) + " " + levelLabel(level) + " ";
  line += platform::text::cleanUtf8(message);
  for (const auto& field : fields) {
    line += ' ';
    line += fieldText(field);
  }
  line += '\n';
  return line;
}

}  // namespace console_log
