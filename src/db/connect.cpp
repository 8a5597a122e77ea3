// Opening and setting up one tag store connection.
#include "db/connect.h"

#include <sqlite3.h>

#include "db/crypt.h"
#include "db/dsn.h"

namespace db {

using platform::Error;
using platform::Result;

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
    // SQLite can hand back a handle even when opening fails, and it must still be closed; closing
    // null does nothing.
    sqlite3_close(handle);
    // The text comes from rc because the handle is already closed.
    return Error(sqlite3_errstr(rc));
  }
  // From here on the connection owns the handle and closes it on every failure.
  auto conn = std::make_unique<sql::Conn>(handle, options->beginStatement);

  // Set before the setting statements, so that they too wait for a lock held elsewhere.
  if (sqlite3_busy_timeout(handle, options->busyTimeoutMs) != SQLITE_OK) {
    return Error(sqlite3_errmsg(handle));
  }
  if (const auto& crypt = options->authCrypt) {
    // This check comes after opening, so a failure here can leave a newly created file behind.
    if (crypt->salted && options->authSalt.empty()) {
      return Error("_auth_crypt=" + std::string(crypt->name) + ", requires _auth_salt");
    }
    // A salt given for an unsalted digest is dropped, so it does not change the result.
    const std::string salt = crypt->salted ? options->authSalt : std::string();
    if (auto failed = registerSqliteCrypt(handle, crypt->digest, salt); !failed.ok())
      return *failed;
  }
  for (const std::string& statement : options->settingStatements) {
    if (auto done = conn->exec(statement); !done.ok()) return done.error();
  }
  return conn;
}

}  // namespace db
