// Opening and setting up one tag store connection.
#include "db/connect.h"

#include <sqlite3.h>

#include "db/crypt.h"
#include "db/dsn.h"

namespace db {

using platform::Error;
using platform::MaybeError;
using platform::Result;

namespace {

// Returns whether the database, seen through a read-only connection, is in WAL mode. That
// read is where a WAL database fails whose shared-memory file this process cannot create,
// which SQLite's own text would tell as an attempt to write.
Result<bool> readOnlyFileHasWal(sql::Conn& conn) {
  auto current = conn.queryValue("PRAGMA journal_mode");
  if (!current.ok() && sqlite3_extended_errcode(conn.handle()) == SQLITE_READONLY_DIRECTORY) {
    return Error(
        "the database is in WAL mode and read-only here, and SQLite cannot create its "
        "-shm file in the database's directory");
  }
  if (!current.ok()) return current.error();
  const std::string* mode = std::get_if<std::string>(&*current);
  return mode != nullptr && *mode == "wal";
}

// A read-only connection cannot move its database between a write-ahead log and a rollback
// journal: the file records which of the two it uses, and switching means writing it. The
// default mode is therefore left to the file there, and a mode the name asks for on the other
// side fails with that reason instead of the failed write's "disk I/O error".
MaybeError checkReadOnlyJournalMode(sql::Conn& conn, const JournalMode& wanted) {
  auto hasWal = readOnlyFileHasWal(conn);
  if (!hasWal.ok()) return hasWal.error();
  if (!wanted.given || *hasWal == (wanted.mode == "WAL")) return {};
  return Error("_journal_mode=" + std::string(wanted.mode) + " cannot be set: the database is " +
               (*hasWal ? "in WAL mode" : "not in WAL mode") + " and opened read-only");
}

}  // namespace

Result<std::unique_ptr<sql::Conn>> openConnection(std::string_view dataSourceName) {
  if (sqlite3_threadsafe() == 0) {
    return Error("sqlite library was not compiled for thread-safe operation");
  }
  auto options = readDataSourceName(dataSourceName);
  if (!options.ok()) return options.error();

  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                    (options->fullMutex ? SQLITE_OPEN_FULLMUTEX : SQLITE_OPEN_NOMUTEX);
  sqlite3* handle = nullptr;
  if (int rc = sqlite3_open_v2(options->fileName.c_str(), &handle, flags, nullptr);
      rc != SQLITE_OK) {
    sqlite3_close(handle);
    return Error(sqlite3_errstr(rc));
  }
  // From here on the connection owns the handle and closes it on every failure.
  auto conn = std::make_unique<sql::Conn>(handle, options->beginStatement);

  if (sqlite3_busy_timeout(handle, options->busyTimeoutMs) != SQLITE_OK) {
    return Error(sqlite3_errmsg(handle));
  }
  if (const auto& crypt = options->authCrypt) {
    if (crypt->salted && options->authSalt.empty()) {
      return Error("_auth_crypt=" + std::string(crypt->name) + ", requires _auth_salt");
    }
    const std::string salt = crypt->salted ? options->authSalt : std::string();
    if (auto failed = registerSqliteCrypt(handle, crypt->digest, salt); !failed.ok())
      return *failed;
  }
  const bool readOnly = sqlite3_db_readonly(handle, "main") == 1;
  const JournalMode& journal = options->journalMode;
  for (std::size_t i = 0; i < options->settingStatements.size(); ++i) {
    if (readOnly && i == journal.statement) {
      if (auto refused = checkReadOnlyJournalMode(*conn, journal); !refused.ok()) return *refused;
      if (!journal.given) continue;
    }
    if (auto done = conn->exec(options->settingStatements[i]); !done.ok()) return done.error();
  }
  return conn;
}

}  // namespace db
