// The option table, its parse algorithm and its usage text.
#include "platform/flags/flags.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "platform/output/output.h"
#include "platform/text/text.h"

namespace platform::flags {
namespace {

const Error kParseError("parse error");
const Error kOutOfRange("value out of range");

// Letters count up to 35 in either case. A character that is no digit gives the largest int, so
// the test `digit >= base` in readMagnitude refuses it along with digits too big for the base.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return std::numeric_limits<int>::max();
}

struct BasePrefix {
  int base;
  std::size_t length;
};

// The base prefix at the front of unsigned digits: 0x, 0b, 0o (any case), a bare leading 0
// (octal) or none (decimal).
BasePrefix basePrefix(std::string_view text) {
  // A lone "0" is read as decimal zero; taken as an octal prefix it would leave no digits and
  // fail.
  if (text.size() < 2 || text[0] != '0') return {10, 0};
  switch (text[1]) {
    case 'x':
    case 'X':
      return {16, 2};
    case 'b':
    case 'B':
      return {2, 2};
    case 'o':
    case 'O':
      return {8, 2};
    // Drops just the 0: "017" leaves "17", 1 * 8 + 7 = 15, and "0_7" leaves "_7", allowed because
    // the 0 counts as a prefix. "08" comes here too and fails on its digit 8.
    default:
      return {8, 1};
  }
}

// Reads the digits after the prefix into their magnitude; fails with "parse error" unless
// they are one or more digits of `base` with single underscores between them (or, after a
// prefix, also before the first), and with "value out of range" past `limit`.
Result<std::uint64_t> readMagnitude(std::string_view digits, int base, bool hadPrefix,
                                    std::uint64_t limit) {
  if (digits.empty() || digits.back() == '_' || (digits.front() == '_' && !hadPrefix) ||
      digits.find("__") != std::string_view::npos) {
    return kParseError;
  }
  std::uint64_t magnitude = 0;
  // Remembered rather than returned at once, so that a bad character further on wins:
  // "99999999999999999999x" is a parse error, not out of range.
  bool overflow = false;
  for (char c : digits) {
    if (c == '_') continue;
    int digit = digitValue(c);
    if (digit >= base) return kParseError;
    // Tested before multiplying, so nothing wraps. With limit 2^63 - 1, base 10 and digit 8 the
    // bound is 922337203685477579; 9223372036854775808 has 922337203685477580 before its last
    // digit and so overflows.
    if (magnitude > (limit - digit) / base) overflow = true;
    if (!overflow) magnitude = magnitude * base + digit;
  }
  if (overflow) return kOutOfRange;
  return magnitude;
}

MaybeError setFromText(std::string* variable, std::string_view text) {
  variable->assign(text);
  return std::nullopt;
}

// Leaves the variable untouched on a failure, so a refused value keeps the default or what an
// earlier option set.
template <class T>
MaybeError storeParsed(T* variable, const Result<T>& parsed) {
  if (!parsed.ok()) return parsed.error();
  *variable = *parsed;
  return std::nullopt;
}

MaybeError setFromText(std::int64_t* variable, std::string_view text) {
  return storeParsed(variable, parseInt64(text));
}

MaybeError setFromText(bool* variable, std::string_view text) {
  return storeParsed(variable, parseBool(text));
}

std::string formatValue(const std::string* value) { return *value; }
std::string formatValue(const std::int64_t* value) { return std::to_string(*value); }
std::string formatValue(const bool* value) { return *value ? "true" : "false"; }

// The type word shown after the name in the usage text; booleans have none.
std::string_view typeWord(const std::string*) { return "string"; }
std::string_view typeWord(const std::int64_t*) { return "int"; }
std::string_view typeWord(const bool*) { return {}; }

// The default as shown in the usage text; empty when it is the zero value of its type.
std::string defaultNote(const std::string*, const std::string& text) {
  return text.empty() ? std::string() : " (default " + text::quote(text) + ")";
}
// Serves integers and booleans; for strings the non-template overload above is preferred.
// Comparing formatted texts hides "0" and "false".
template <class T>
std::string defaultNote(const T*, const std::string& text) {
  const T zero{};
  return text == formatValue(&zero) ? std::string() : " (default " + text + ")";
}

ParseOutcome failure(std::string message) {
  return {ParseOutcome::Kind::failed, std::move(message)};
}

}  // namespace

Result<std::int64_t> parseInt64(std::string_view text) {
  bool negative = false;
  // The sign must go before the prefix is looked for, or "-0x10" would not begin with its 0x. One
  // sign is taken; in "+-1" the minus stays and fails as a digit.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  BasePrefix prefix = basePrefix(text);
  text.remove_prefix(prefix.length);
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // A negative number may reach 2^63, one more than a positive one.
  auto magnitude = readMagnitude(text, prefix.base, prefix.length > 0, negative ? kMax + 1 : kMax);
  if (!magnitude.ok()) return magnitude.error();
  // Negating in unsigned arithmetic keeps -2^63 exact.
  return static_cast<std::int64_t>(negative ? 0 - *magnitude : *magnitude);
}

Result<bool> parseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) return false;
  return kParseError;
}

// Reads the default back through the variable, so the add functions must store it there before
// they call this. The text is kept because parse may change the variable before usage is called.
void OptionSet::add(std::string name, Storage storage, std::string usage) {
  std::string defaultText =
      std::visit([](auto* variable) { return formatValue(variable); }, storage);
  options_.push_back({std::move(name), std::move(usage), storage, std::move(defaultText)});
}

void OptionSet::addString(std::string name, std::string* variable, std::string defaultValue,
                          std::string usage) {
  *variable = std::move(defaultValue);
  add(std::move(name), variable, std::move(usage));
}

void OptionSet::addInt64(std::string name, std::int64_t* variable, std::int64_t defaultValue,
                         std::string usage) {
  *variable = defaultValue;
  add(std::move(name), variable, std::move(usage));
}

void OptionSet::addBool(std::string name, bool* variable, bool defaultValue, std::string usage) {
  *variable = defaultValue;
  add(std::move(name), variable, std::move(usage));
}

// Returns null for an unknown name, which must match in case too. The pointer leads into options_,
// so registering another option may invalidate it.
OptionSet::Option* OptionSet::find(std::string_view name) {
  auto it = std::find_if(options_.begin(), options_.end(),
                         [&](const Option& option) { return option.name == name; });
  return it == options_.end() ? nullptr : &*it;
}

ParseOutcome OptionSet::parse(const std::vector<std::string>& args) {
  for (std::size_t next = 0; next < args.size();) {
    const std::string& arg = args[next];
    // A lone "-" and an empty argument count as ordinary arguments and end parsing like any other
    // word; that is still the outcome `parsed`.
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;
    std::string_view name = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure("bad flag syntax: " + arg);
    }
    // Moves past the option before its value is sought, so that setOption finds a separate value
    // at args[next].
    ++next;
    std::optional<std::string_view> value;
    // Splits at the first "=", so "-db=a=b" gives "db" and "a=b". The value is cut out before
    // `name` is shortened, since both come from the same view.
    if (auto equals = name.find('=', 1); equals != std::string_view::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    Option* option = find(name);
    if (!option) {
      // Tried after the table has no match and after any "=" value is split off, so "-h=1" asks
      // for the usage as well.
      if (name == "help" || name == "h") return {ParseOutcome::Kind::helpRequested, {}};
      return failure("flag provided but not defined: -" + std::string(name));
    }
    if (auto failed = setOption(*option, value, args, next)) return *failed;
  }
  return {ParseOutcome::Kind::parsed, {}};
}

std::optional<ParseOutcome> OptionSet::setOption(const Option& option,
                                                 std::optional<std::string_view> value,
                                                 const std::vector<std::string>& args,
                                                 std::size_t& next) {
  if (auto* flag = std::get_if<bool*>(&option.storage)) {
    // A boolean takes a value only from the "=" form and never consumes the next argument.
    if (auto error = setFromText(*flag, value.value_or("true")); !error.ok()) {
      // Dereferencing `value` is sound here: without one, "true" was parsed, and that cannot fail.
      return failure("invalid boolean value " + text::quote(*value) + " for -" + option.name +
                     ": " + error->message());
    }
    return std::nullopt;
  }
  if (!value) {
    if (next == args.size()) return failure("flag needs an argument: -" + option.name);
    // Takes the next argument whatever it looks like, so "-db -x" sets "-x", and an empty argument
    // sets an empty string.
    value = args[next++];
  }
  auto error =
      std::visit([&](auto* variable) { return setFromText(variable, *value); }, option.storage);
  if (!error.ok()) {
    return failure("invalid value " + text::quote(*value) + " for flag -" + option.name + ": " +
                   error->message());
  }
  return std::nullopt;
}

std::string OptionSet::usage(std::string_view programPath) const {
  // Sorts pointers, so the options are not copied and options_ keeps its order of registration.
  std::vector<const Option*> sorted;
  for (const auto& option : options_) sorted.push_back(&option);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  std::string text = "Usage of " + std::string(programPath) + ":\n";
  for (const Option* option : sorted) {
    text += "  -" + option->name;
    std::visit(
        [&](const auto* variable) {
          if (auto word = typeWord(variable); !word.empty()) (text += ' ') += word;
          text += "\n    \t" + option->usage + defaultNote(variable, option->defaultText) + "\n";
        },
        option->storage);
  }
  return text;
}

void parseOrExit(OptionSet& options, int argc, char** argv) {
  std::string_view programPath = argc > 0 ? argv[0] : "";
  // With argc 0 both ends are argv and the list is empty; otherwise the program path is skipped.
  ParseOutcome outcome =
      options.parse(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  if (outcome.kind == ParseOutcome::Kind::parsed) return;
  std::string text;
  if (outcome.kind == ParseOutcome::Kind::failed) text = outcome.message + "\n";
  (void)output::writeStderr(text + options.usage(programPath));  // exiting either way
  std::exit(2);
}

}  // namespace platform::flags
