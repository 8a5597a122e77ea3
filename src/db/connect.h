// The connection set-up: every connection of the tag store is opened and prepared here.
#pragma once

#include <memory>
#include <string_view>

#include "platform/error/error.h"
#include "platform/sql/conn.h"

namespace db {

// Opens one connection to the database that dataSourceName names and sets it up: checks that
// SQLite is thread-safe, reads and validates the name (before anything is opened or
// created), opens the file read-write and created when missing, sets the busy timeout,
// registers sqlite_crypt when asked to and runs the setting statements in order. A connection
// that SQLite could open only read-only keeps the file's journal mode unless the name asks for
// one, and fails with the reason when it asks to switch between WAL and a rollback journal.
// Returns the ready connection, or the first failure with its exact text; a handle opened
// before the failure is closed.
platform::Result<std::unique_ptr<sql::Conn>> openConnection(std::string_view dataSourceName);

}  // namespace db
