// The console line format: turns one finished event into the exact bytes of its line.
// Pure functions; the clock is passed in, so lines can be built for any time.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace console_log {

enum class Level : std::uint8_t;

// One named field of an event: a text or a list of texts.
struct Field {
  std::string name;
  std::variant<std::string, std::vector<std::string>> value;
};

// Returns the whole line, line feed included, for an event of `level` with `message` and
// `fields` (in the order added) finished at `localTime`. Invalid UTF-8 in any text is
// replaced by U+FFFD first; the field "error" comes first, the others follow in byte order
// of their names. Never fails.
std::string consoleLine(Level level, std::string_view message, std::vector<Field> fields,
                        const std::tm& localTime);

}  // namespace console_log
