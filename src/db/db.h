// The tag store: Database, the pooled SQLite handle of the database the db option names, with
// the schema step that start-up runs once (MakeDB).
//
// Database offers every operation of sql::Pool unchanged and is safe to share between
// threads. Every connection it opens goes through openConnection (db/connect.h).
#pragma once

#include <memory>
#include <string>

#include "platform/error/error.h"
#include "platform/sql/pool.h"

namespace db {

class Database : public sql::Pool {
 public:
  // Keeps dataSourceName for the connections it will open; opens nothing and touches no file.
  explicit Database(std::string dataSourceName);

  // Creates the table tags when no table of that name exists, counts its rows and, when
  // there are none, runs the seeding transaction (populate). Returns the first error met,
  // with its text unchanged; connection set-up failures surface here.
  platform::MaybeError MakeDB();

 private:
  // Runs one empty transaction with the connection's begin statement.
  platform::MaybeError populate();
};

// Returns a Database over the data source name path. Reads nothing of path, touches no file
// and opens no connection, so it returns no error: a bad name surfaces in MakeDB.
platform::Result<std::shared_ptr<Database>> New(std::string path);

}  // namespace db
