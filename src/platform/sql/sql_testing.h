// Test helpers for code built on SQLite: temporary directories, directory listings, whole-file
// reads, plain connections and a record of the statements SQLite runs. Linked only into tests.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace sql::testing {

// A fresh directory under the system's temporary directory, removed with its content when
// the object goes.
using testsupport::TempDir;

// Returns the names of the entries of a directory, sorted.
std::vector<std::string> entries(const std::filesystem::path& dir);

// Returns the bytes of a file, or an empty text when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// Records the text of every statement that SQLite starts on connections opened while the
// trace lives (statements run through sqlite3_exec and prepared statements alike). At most
// one StatementTrace may exist at a time.
class StatementTrace {
 public:
  StatementTrace();
  ~StatementTrace();
  StatementTrace(const StatementTrace&) = delete;
  StatementTrace& operator=(const StatementTrace&) = delete;

  std::vector<std::string> statements() const;
  void clear();
};

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using RawDb = std::unique_ptr<sqlite3, CloseDb>;

// Opens a plain connection of its own to a database file, for playing another process.
// Fails the calling test when the open fails.
RawDb openRaw(const std::string& path);
// Runs sql on db; fails the calling test on an error.
void execRaw(sqlite3* db, const std::string& sql);

}  // namespace sql::testing
