// Conn: one open SQLite connection and the statements run on it.
//
// A Conn owns its sqlite3 handle and closes it when destroyed. It is used by one caller at a
// time (the pool hands it out that way); it is not safe for concurrent use by itself. Every
// failure carries SQLite's message text unchanged.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/sql/value.h"

namespace sql {

// One prepared statement, finalized when destroyed. Belongs to the Conn that made it and must
// not outlive it.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}

  // Advances to the next row. Returns true when a row is there, false once the statement is
  // done, or SQLite's error.
  platform::Result<bool> step();
  // The values of the current row; only after step() returned true.
  Row row() const;

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
};

class Conn {
 public:
  // Takes ownership of an open handle. beginStatement is the text that starts a transaction
  // on this connection ("BEGIN", "BEGIN IMMEDIATE", ...).
  Conn(sqlite3* handle, std::string beginStatement);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* handle() const { return handle_; }
  const std::string& beginStatement() const { return beginStatement_; }
  std::chrono::steady_clock::time_point openedAt() const { return openedAt_; }

  // Runs every statement in sql in turn, to completion, discarding any rows they return.
  // args are bound across the statements' parameters in order.
  platform::Result<ExecResult> exec(std::string_view sql, const Args& args = {});
  // Prepares the first statement in sql and binds args to it; text after it is not run.
  platform::Result<Statement> prepare(std::string_view sql, const Args& args = {});
  // Returns the first row of the first statement in sql, or the error "no rows in result set".
  platform::Result<Row> queryRow(std::string_view sql, const Args& args = {});
  // Returns the first column of queryRow's row.
  platform::Result<Value> queryValue(std::string_view sql, const Args& args = {});

  // Returns true iff the last failed call on this connection failed because of a lock held
  // elsewhere (SQLite's busy result).
  bool lastFailureWasBusy() const;
  // Returns true iff a transaction is open on this connection.
  bool inTransaction() const;

 private:
  sqlite3* handle_;  // owned
  std::string beginStatement_;
  std::chrono::steady_clock::time_point openedAt_;
};

}  // namespace sql
