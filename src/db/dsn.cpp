// The data source name rules: query part, percent-decoding, aliases, values and their order.
#include "db/dsn.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <span>

#include "db/zone.h"
#include "platform/text/ascii.h"

namespace db {
namespace {

using platform::Error;
using platform::MaybeError;
using platform::Result;

// Query keys with the first value given under each.
using Params = std::map<std::string, std::string, std::less<>>;

// One accepted value (compared without regard to ASCII case) and what it stands for.
struct Choice {
  std::string_view written;
  // The fixed text that callers use instead of the written value, so a different spelling or case
  // never reaches a statement: both "yes" and "TRUE" end up as "1".
  std::string_view meaning;
};

// An option that, when given or when it has a default, runs "PRAGMA <pragma> = <value>;".
struct Setting {
  // The longer key, read only when the alias is absent or has an empty value.
  std::string_view key;
  std::string_view alias;  // the shorter key, or empty
  // Kept apart from the key because the two can differ: a bad value under "_journal_mode" is
  // reported as "_journal".
  std::string_view label;  // names the option in its failure text
  std::span<const Choice> choices;
  std::string_view expecting;  // the tail of the failure text
  std::string_view pragma;
  std::string_view byDefault;  // the value run when not given; empty: not run
};

constexpr Choice kBoolean[] = {{"1", "1"}, {"yes", "1"}, {"on", "1"},  {"true", "1"},
                               {"0", "0"}, {"no", "0"},  {"off", "0"}, {"false", "0"}};
// The boolean words map to ON and OFF here rather than 1 and 0, beside the third state FAST.
constexpr Choice kSecureDelete[] = {{"1", "ON"},    {"yes", "ON"},    {"on", "ON"},
                                    {"true", "ON"}, {"0", "OFF"},     {"no", "OFF"},
                                    {"off", "OFF"}, {"false", "OFF"}, {"fast", "FAST"}};
constexpr Choice kAutoVacuum[] = {{"0", "0"},    {"none", "0"}, {"1", "1"},
                                  {"full", "1"}, {"2", "2"},    {"incremental", "2"}};
constexpr Choice kJournalMode[] = {{"DELETE", "DELETE"},   {"TRUNCATE", "TRUNCATE"},
                                   {"PERSIST", "PERSIST"}, {"MEMORY", "MEMORY"},
                                   {"WAL", "WAL"},         {"OFF", "OFF"}};
constexpr Choice kLockingMode[] = {{"NORMAL", "NORMAL"}, {"EXCLUSIVE", "EXCLUSIVE"}};
// Number and word keep separate meanings here: "2" runs as 2 and "full" runs as FULL.
constexpr Choice kSynchronous[] = {{"0", "0"}, {"OFF", "OFF"},   {"1", "1"}, {"NORMAL", "NORMAL"},
                                   {"2", "2"}, {"FULL", "FULL"}, {"3", "3"}, {"EXTRA", "EXTRA"}};
constexpr Choice kMutex[] = {{"no", "no"}, {"full", "full"}};
// The meaning is the whole statement that becomes beginStatement, so "immediate" yields "BEGIN
// IMMEDIATE".
constexpr Choice kTxLock[] = {
    {"deferred", "BEGIN"}, {"immediate", "BEGIN IMMEDIATE"}, {"exclusive", "BEGIN EXCLUSIVE"}};

constexpr std::string_view kExpectBoolean =
    ", expecting boolean value of '0 1 false true no yes off on'";

// Stands outside kLaterSettings because it is read before the busy timeout: its statement runs
// first, and a bad value here is reported ahead of a bad timeout.
constexpr Setting kAutoVacuumSetting{"_auto_vacuum",
                                     "_vacuum",
                                     "_auto_vacuum",
                                     kAutoVacuum,
                                     ", expecting value of '0 NONE 1 FULL 2 INCREMENTAL'",
                                     "auto_vacuum",
                                     ""};

// The settings read after _busy_timeout, in the order they are validated and run.
constexpr Setting kLaterSettings[] = {
    {"_case_sensitive_like", "_cslike", "_case_sensitive_like", kBoolean, kExpectBoolean,
     "case_sensitive_like", ""},
    {"_defer_foreign_keys", "_defer_fk", "_defer_foreign_keys", kBoolean, kExpectBoolean,
     "defer_foreign_keys", ""},
    {"_foreign_keys", "_fk", "_foreign_keys", kBoolean, kExpectBoolean, "foreign_keys", ""},
    {"_ignore_check_constraints", "", "_ignore_check_constraints", kBoolean, kExpectBoolean,
     "ignore_check_constraints", ""},
    {"_journal_mode", "_journal", "_journal", kJournalMode,
     ", expecting value of 'DELETE TRUNCATE PERSIST MEMORY WAL OFF'", "journal_mode", "DELETE"},
    {"_locking_mode", "_locking", "_locking_mode", kLockingMode,
     ", expecting value of 'NORMAL EXCLUSIVE", "locking_mode", "NORMAL"},
    {"_query_only", "", "_query_only", kBoolean, kExpectBoolean, "query_only", ""},
    {"_recursive_triggers", "_rt", "_recursive_triggers", kBoolean, kExpectBoolean,
     "recursive_triggers", ""},
    {"_secure_delete", "", "_secure_delete", kSecureDelete,
     ", expecting boolean value of '0 1 false true no yes off on fast'", "secure_delete", ""},
    {"_synchronous", "_sync", "_synchronous", kSynchronous,
     ", expecting value of '0 OFF 1 NORMAL 2 FULL 3 EXTRA'", "synchronous", "NORMAL"},
    {"_writable_schema", "", "_writable_schema", kBoolean, kExpectBoolean, "writable_schema", ""},
};

// readOptions copies the matching entry. Its name views a string literal, so the copy stays valid
// after the data source name is gone.
constexpr AuthCrypt kAuthCrypts[] = {
    {DigestKind::sha1, false, "sha1"},     {DigestKind::sha1, true, "ssha1"},
    {DigestKind::sha256, false, "sha256"}, {DigestKind::sha256, true, "ssha256"},
    {DigestKind::sha384, false, "sha384"}, {DigestKind::sha384, true, "ssha384"},
    {DigestKind::sha512, false, "sha512"}, {DigestKind::sha512, true, "ssha512"},
};

// The result points into the table that was passed in, so it lives as long as that table; null
// means that no entry matches.
const Choice* findChoice(std::span<const Choice> choices, std::string_view value) {
  auto it = std::find_if(choices.begin(), choices.end(), [&](const Choice& c) {
    return platform::text::equalFold(c.written, value);
  });
  return it == choices.end() ? nullptr : &*it;
}

// The escape that starts at the "%" at `at`: the "%" and at most two characters after it,
// a UTF-8 sequence counting as one character.
std::string_view escapeAt(std::string_view text, std::size_t at) {
  std::size_t end = at + 1;
  for (int characters = 0; characters < 2 && end < text.size(); ++characters) {
    // Steps over one lead byte, then over its continuation bytes (10xxxxxx), so the cut never
    // splits a well-formed sequence. For "%" followed by two two-byte letters and "z", the result
    // is five bytes long and leaves out the "z".
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(at, end - at);
}

// Percent-decodes text, with "+" standing for a space.
Result<std::string> unescape(std::string_view text) {
  std::string out;
  // On failure the result is a position in the raw text, not in the decoded output, which is why
  // escapeAt is given text and not out.
  if (auto bad = platform::text::percentDecode(text, out, /*plusIsSpace=*/true)) {
    return Error("invalid URL escape \"" + std::string(escapeAt(text, *bad)) + "\"");
  }
  return out;
}

// Cuts the query part into pairs at "&" and ";" and keeps each key's first value.
Result<Params> readQuery(std::string_view query) {
  Params params;
  for (;;) {
    // The cut comes before decoding, so an encoded separator stays data: "a=1%26b" is one pair
    // with the value "1&b".
    const std::size_t cut = query.find_first_of("&;");
    const std::string_view pair = query.substr(0, cut);
    // Doubled, leading and trailing separators leave empty pairs, which add no key.
    if (!pair.empty()) {
      const std::size_t equals = pair.find('=');
      // Only the first "=" separates, so "a=b=c" has the value "b=c". Without any "=", substr
      // takes the whole pair as the key and the value is empty.
      auto key = unescape(pair.substr(0, equals));
      if (!key.ok()) return key.error();
      // Decoded even when the key is unknown or repeated, so a bad escape anywhere in the query
      // fails the whole name.
      auto value = unescape(equals == std::string_view::npos ? "" : pair.substr(equals + 1));
      if (!value.ok()) return value.error();
      // emplace leaves an existing entry alone, which is what makes the first value win:
      // "_fk=0&_fk=1" keeps "0".
      params.emplace(std::move(*key), std::move(*value));
    }
    if (cut == std::string_view::npos) return params;
    // cut is a valid index, so cut + 1 is at most the size. After a trailing separator the query
    // is empty, and the next round returns.
    query.remove_prefix(cut + 1);
  }
}

// The value under key; empty when the key is absent or its value is empty (not given).
std::string_view given(const Params& params, std::string_view key) {
  // Settings without an alias pass an empty one. Without this check, a query such as "=1", which
  // stores a value under the empty key, would set them.
  if (key.empty()) return {};
  auto it = params.find(key);
  // The view points into params and must not outlive it.
  return it == params.end() ? std::string_view{} : std::string_view(it->second);
}

// The value of an option with an alias: the shorter key's when both are given.
std::string_view given(const Params& params, std::string_view key, std::string_view alias) {
  // An empty value under the alias counts as not given, so "_fk=&_foreign_keys=1" still yields
  // "1".
  std::string_view value = given(params, alias);
  return value.empty() ? given(params, key) : value;
}

MaybeError readSetting(const Params& params, const Setting& setting, ConnectionOptions& options) {
  const std::string_view value = given(params, setting.key, setting.alias);
  std::string_view meaning = setting.byDefault;
  if (!value.empty()) {
    const Choice* choice = findChoice(setting.choices, value);
    if (choice == nullptr) {
      return Error("Invalid " + std::string(setting.label) + ": " + std::string(value) +
                   std::string(setting.expecting));
    }
    meaning = choice->meaning;
  }
  if (setting.pragma == "journal_mode") {
    options.journalMode = {options.settingStatements.size(), meaning, !value.empty()};
  }
  if (!meaning.empty()) {
    options.settingStatements.push_back("PRAGMA " + std::string(setting.pragma) + " = " +
                                        std::string(meaning) + ";");
  }
  return {};
}

// Parses a decimal integer with an optional sign in the 64-bit signed range.
Result<std::int64_t> parseInt64(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  // Removes a single sign, so "+-5" still holds a "-" and fails the digit check below.
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  // from_chars alone would stop at the first non-digit and read "1e3" as 1. Checking all the bytes
  // first also means that it consumes the whole text.
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Error("not a decimal integer");
  }
  std::uint64_t magnitude = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // The negative side reaches one further: 9223372036854775808 is allowed after "-" but not
  // without it.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  // Both tests are needed: from_chars reports only values beyond 64 unsigned bits and then leaves
  // magnitude at 0, while the limit catches those between the signed and the unsigned maximum.
  if (failure != std::errc() || magnitude > limit) {
    return Error("out of range for a 64-bit integer");
  }
  // Negates while still unsigned, where wrapping is defined. For the smallest value, 0 - 2^63 is
  // 2^63 again and converts to -2^63; negating it as a signed number would overflow.
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// Leaves the default of 5000 in place when neither key has a value. Failures say "_busy_timeout"
// even when the value came under "_timeout".
MaybeError readBusyTimeout(const Params& params, ConnectionOptions& options) {
  const std::string_view value = given(params, "_busy_timeout", "_timeout");
  if (value.empty()) return {};
  auto milliseconds = parseInt64(value);
  if (!milliseconds.ok()) {
    return Error("Invalid _busy_timeout: " + std::string(value) + ": " +
                 milliseconds.error().message());
  }
  // SQLite takes an int; a longer wait than it can hold becomes the longest it can.
  options.busyTimeoutMs = static_cast<std::int32_t>(
      std::clamp<std::int64_t>(*milliseconds, std::numeric_limits<std::int32_t>::min(),
                               std::numeric_limits<std::int32_t>::max()));
  return {};
}

// "auto" in any case skips the zone check. What is stored is the spelling given, so "AUTO" stays
// "AUTO".
MaybeError readLocation(const Params& params, ConnectionOptions& options) {
  const std::string_view value = given(params, "_loc");
  if (value.empty()) return {};
  if (!platform::text::equalFold(value, "auto")) {
    if (auto unknown = checkTimeZone(value); !unknown.ok()) {
      return Error("Invalid _loc: " + std::string(value) + ": " + unknown->message());
    }
  }
  options.location = value;
  return {};
}

// The caller puts the default into meaning beforehand, and it is left untouched when the key is
// not given. A value that is found views the choice table, not params.
MaybeError readChoice(const Params& params, std::string_view key, std::span<const Choice> choices,
                      std::string_view& meaning) {
  const std::string_view value = given(params, key);
  if (value.empty()) return {};
  const Choice* choice = findChoice(choices, value);
  if (choice == nullptr) return Error("Invalid " + std::string(key) + ": " + std::string(value));
  meaning = choice->meaning;
  return {};
}

// The order of the steps decides which failure is reported when several options are bad: _loc,
// _mutex, _txlock, _auto_vacuum, the busy timeout, then kLaterSettings from top to bottom.
MaybeError readOptions(const Params& params, ConnectionOptions& options) {
  // A value that matches no entry is not a failure; authCrypt then stays unset, as it does without
  // the key.
  if (std::string_view crypt = given(params, "_auth_crypt"); !crypt.empty()) {
    for (const AuthCrypt& known : kAuthCrypts) {
      if (platform::text::equalFold(known.name, crypt)) options.authCrypt = known;
    }
  }
  options.authSalt = given(params, "_auth_salt");
  if (auto failed = readLocation(params, options); !failed.ok()) return failed;
  std::string_view mutex = "full";
  if (auto failed = readChoice(params, "_mutex", kMutex, mutex); !failed.ok()) return failed;
  options.fullMutex = mutex == "full";
  std::string_view begin = "BEGIN";
  if (auto failed = readChoice(params, "_txlock", kTxLock, begin); !failed.ok()) return failed;
  options.beginStatement = begin;
  if (auto failed = readSetting(params, kAutoVacuumSetting, options); !failed.ok()) return failed;
  if (auto failed = readBusyTimeout(params, options); !failed.ok()) return failed;
  for (const Setting& setting : kLaterSettings) {
    if (auto failed = readSetting(params, setting, options); !failed.ok()) return failed;
  }
  return {};
}

}  // namespace

Result<ConnectionOptions> readDataSourceName(std::string_view dsn) {
  ConnectionOptions options;
  const std::size_t question = dsn.find('?');
  // A "?" at position 0 does not start a query: "?_fk=1" is a file name as a whole, and the
  // options keep their defaults.
  const bool hasQuery = question != std::string_view::npos && question != 0;
  // A "file:" name keeps its query because SQLite reads URI parameters such as mode from it. Other
  // names are cut at the first "?". The options are read from the query in both cases.
  options.fileName = hasQuery && !dsn.starts_with("file:") ? dsn.substr(0, question) : dsn;
  auto params = hasQuery ? readQuery(dsn.substr(question + 1)) : Result<Params>(Params{});
  // The whole query is decoded before any option is looked at, so a bad escape at the end is
  // reported ahead of a bad option at the start.
  if (!params.ok()) return params.error();
  if (auto failed = readOptions(*params, options); !failed.ok()) return *failed;
  return options;
}

}  // namespace db
