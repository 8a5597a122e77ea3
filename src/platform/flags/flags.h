// Command-line options: a table of option definitions, the parser of the argument list and
// the generated usage text. Knows nothing of the options of any one program.
//
// Parsing returns an outcome instead of ending the process, so callers decide what happens;
// parseOrExit is the usual wrapper that prints and exits with status 2. An OptionSet is not
// safe for concurrent use; it is meant to be filled and parsed once, at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error/error.h"

namespace platform::flags {

// Reads an integer literal: optional sign; prefix 0x/0X, 0b/0B, 0o/0O or a bare leading 0
// (octal), or none (decimal); single underscores between digits or after the prefix.
// Fails with "parse error" for any other text and "value out of range" outside int64.
Result<std::int64_t> parseInt64(std::string_view text);

// Reads 1 t T TRUE true True as true and 0 f F FALSE false False as false; fails with
// "parse error" for anything else.
Result<bool> parseBool(std::string_view text);

// What a parse came to. `message` is set only for `failed` and holds no line feed.
struct ParseOutcome {
  enum class Kind { parsed, helpRequested, failed };
  Kind kind;
  std::string message;
};

class OptionSet {
 public:
  // Each registers an option named `name` (unique, not "help" or "h") and at once stores
  // `defaultValue` in `*variable`, which must outlive the set.
  void addString(std::string name, std::string* variable, std::string defaultValue,
                 std::string usage);
  void addInt64(std::string name, std::int64_t* variable, std::int64_t defaultValue,
                std::string usage);
  void addBool(std::string name, bool* variable, bool defaultValue, std::string usage);

  // Parses `args` (without the program path) from the front, setting the variables of the
  // options it meets. Stops at the first argument that is not an option, after "--", or at
  // the first failure; arguments after the stop are ignored.
  ParseOutcome parse(const std::vector<std::string>& args);

  // Returns the usage text: "Usage of <programPath>:" and two lines per option, in byte
  // order of the names, the last ending in a line feed.
  std::string usage(std::string_view programPath) const;

 private:
  using Storage = std::variant<std::string*, std::int64_t*, bool*>;
  struct Option {
    std::string name;
    std::string usage;
    Storage storage;
    std::string defaultText;  // the default, formatted as text
  };
  void add(std::string name, Storage storage, std::string usage);
  Option* find(std::string_view name);
  // Sets `option` from its "=" value or, for a non-boolean without one, from args[next]
  // (advancing `next`); returns the failure, if any.
  static std::optional<ParseOutcome> setOption(const Option& option,
                                               std::optional<std::string_view> value,
                                               const std::vector<std::string>& args,
                                               std::size_t& next);

  std::vector<Option> options_;  // in the order registered
};

// Parses argv[1..argc) with `options`. On a failure writes the message, a line feed and the
// usage text to standard error, on a usage request the usage text alone, and then ends the
// process with exit status 2. Returns only when parsing succeeded.
void parseOrExit(OptionSet& options, int argc, char** argv);

}  // namespace platform::flags
