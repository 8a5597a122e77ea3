// sqlite_crypt: the SQL digest function a connection can be given.
#pragma once

#include <sqlite3.h>

#include <string>

#include "platform/error/error.h"

namespace db {

enum class DigestKind { sha1, sha256, sha384, sha512 };

// Registers on db the deterministic two-argument SQL function sqlite_crypt, which returns as a
// blob the digest of its first argument's bytes followed by salt (empty for no salt); the
// second argument is ignored. Returns SQLite's error when the registration fails.
platform::MaybeError registerSqliteCrypt(sqlite3* db, DigestKind kind, std::string salt);

}  // namespace db
