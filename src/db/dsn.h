// Reading a data source name: the file name SQLite opens and the validated connection
// options that every new connection is set up with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/crypt.h"
#include "platform/error/error.h"

namespace db {

// A salted or unsalted digest for sqlite_crypt, as _auth_crypt chose it.
struct AuthCrypt {
  DigestKind digest;
  bool salted;
  std::string_view name;  // the value in lower case, e.g. "ssha256"
};

// The journal-mode setting statement among the others, and the mode it sets.
struct JournalMode {
  std::size_t statement = 0;  // its place in settingStatements
  std::string_view mode;      // in capitals: "DELETE", "WAL", ...
  bool given = false;         // false when the name leaves the default
};

struct ConnectionOptions {
  std::string fileName;   // what SQLite opens; "file:" names are SQLite URIs
  std::string location;   // _loc as given and checked, empty when not set; nothing reads it
  bool fullMutex = true;  // serialized mode, else multi-thread mode
  std::string beginStatement = "BEGIN";
  std::int32_t busyTimeoutMs = 5000;  // _busy_timeout clamped to the 32-bit range
  std::optional<AuthCrypt> authCrypt;
  std::string authSalt;  // empty when not given
  // The setting statements in the order they run. Their values come only from fixed sets,
  // never from the name's text.
  std::vector<std::string> settingStatements;
  JournalMode journalMode;
};

// Reads dsn and validates its options in their fixed order. Returns the options or the first
// failure: `invalid URL escape "%zz"` or an "Invalid <option>: ..." text. Opens and creates
// nothing; for _loc it only reads the system zone database.
platform::Result<ConnectionOptions> readDataSourceName(std::string_view dsn);

}  // namespace db
