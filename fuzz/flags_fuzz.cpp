// Fuzzes the option parser with argument lists (NUL-separated texts) over the program's five
// options, and the integer reader against the standard library on the literals both read.
// Every failure carries one of the parser's message forms; parsing never changes the usage
// text; an integer read back from its decimal form gives itself.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "platform/flags/flags.h"

namespace {

using fuzz::require;
using platform::flags::ParseOutcome;

// The set is given the addresses of this object's own members, so an Options is used where it was
// built and not copied.
struct Options {
  std::string dbPath, httpAddr, salt;
  std::int64_t minHashLen = 0;
  bool develop = false;
  platform::flags::OptionSet set;

  Options() {
    set.addString("db", &dbPath, "sunny.db", "path to db");
    set.addString("httpAddr", &httpAddr, "0.0.0.0:8080", "http address");
    set.addString("salt", &salt, "quilt", "salt for IDs");
    set.addInt64("minHashLen", &minHashLen, 4, "minimum ID hash size");
    set.addBool("develop", &develop, false, "turn on develop mode");
  }
};

bool startsWith(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

// An outcome that is not a failure must leave the message empty. For a failure only the fixed
// start is compared, since the rest varies with the input.
void checkOutcome(const ParseOutcome& outcome) {
  if (outcome.kind != ParseOutcome::Kind::failed) {
    require(outcome.message.empty(), "a message without a failure");
    return;
  }
  require(startsWith(outcome.message,
                     {"bad flag syntax: ", "flag provided but not defined: -",
                      "invalid boolean value \"", "flag needs an argument: -", "invalid value \""}),
          "a failure message of no known form");
}

// Compares parseInt64 with std::from_chars on plain decimal and "0x" hexadecimal literals.
void checkAgainstFromChars(std::string_view text) {
  // Only a lower-case "0x" selects base 16. With "0X1f" the "X" stays among the digits, so the
  // text is not plain and is skipped, as is any signed one.
  bool hex = text.starts_with("0x");
  std::string_view digits = hex ? text.substr(2) : text;
  bool plain =
      !digits.empty() && digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") ==
                             std::string_view::npos;
  // A decimal with a leading zero is left out: from_chars in base 10 takes "017" as 17, and
  // parseInt64 is not held to that reading. "0" alone and "0x0f" are still compared.
  if (!plain || (!hex && digits.size() > 1 && digits[0] == '0')) return;
  std::int64_t expected = 0;
  // from_chars accepts no "0x" prefix, so it gets the digits alone. They are already known to fit
  // the base, which leaves overflow as the one possible error, as with 9223372036854775808.
  auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), expected, hex ? 16 : 10);
  auto parsed = platform::flags::parseInt64(text);
  if (error == std::errc::result_out_of_range) {
    require(!parsed.ok() && parsed.error().message() == "value out of range", "overflow not found");
  } else {
    require(parsed.ok() && *parsed == expected, "a literal read differently from from_chars");
  }
}

void checkRoundTrip(std::string_view text) {
  auto parsed = platform::flags::parseInt64(text);
  if (!parsed.ok()) {
    const std::string& message = parsed.error().message();
    require(message == "parse error" || message == "value out of range",
            "an unexpected integer failure text");
    return;
  }
  // "0x10" gives 16, which must read back from "16" as 16. Negative results are covered here too,
  // though the from_chars comparison skips them.
  auto again = platform::flags::parseInt64(std::to_string(*parsed));
  require(again.ok() && *again == *parsed, "an integer does not read back from its decimal form");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  std::vector<std::string> args;
  while (!input.empty()) args.emplace_back(input.text());
  for (const std::string& arg : args) {
    checkRoundTrip(arg);
    checkAgainstFromChars(arg);
  }
  Options options;
  // Taken before parse, which may change the bound variables; a usage text built from their
  // current values would then differ.
  std::string usageBefore = options.set.usage("sunny");
  checkOutcome(options.set.parse(args));
  require(options.set.usage("sunny") == usageBefore, "parsing changed the usage text");
  return 0;
}
