// Pool: a pooled handle over SQLite connections, with cursors, prepared statements and
// transactions.
//
// The pool opens a connection only when a caller needs one and none is idle, and always
// through the Opener its owner supplied, so the owner decides how a connection is named,
// opened and set up. Each connection serves one caller at a time. By default at most 2 idle
// connections are kept, open connections are not limited and none is retired for age.
// A Pool is safe to share between threads. Rows, Tx and CheckedSql must not outlive their Pool.
// Every failure carries SQLite's message text unchanged.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/sql/conn.h"
#include "platform/sql/value.h"
#include "platform/sync/thread_annotations.h"

namespace sql {

class Pool;

// Opens and sets up one new connection, or returns why it could not.
using Opener = std::function<platform::Result<std::unique_ptr<Conn>>()>;

// A connection taken from a pool; gives it back when destroyed.
class Lease {
 public:
  Lease() = default;
  Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  ~Lease() { giveBack(); }

  explicit operator bool() const { return conn_ != nullptr; }
  Conn* operator->() const { return conn_.get(); }
  Conn& operator*() const { return *conn_; }
  // Returns the connection to its pool now; the lease is empty afterwards.
  void giveBack();

 private:
  Pool* pool_ = nullptr;
  std::unique_ptr<Conn> conn_;
};

// A cursor over the rows of one query. Holds its connection until it is destroyed.
class Rows {
 public:
  Rows(Lease lease, Statement statement)
      : lease_(std::move(lease)), statement_(std::move(statement)) {}

  // Advances to the next row. Returns true when there is one, false at the end, or SQLite's
  // error.
  platform::Result<bool> next() { return statement_.step(); }
  // The current row's values; only after next() returned true.
  Row row() const { return statement_.row(); }

 private:
  Lease lease_;          // empty when the rows belong to a transaction's connection
  Statement statement_;  // declared after lease_ so that it is finalized first
};

// A transaction on one connection, from the connection's begin statement to COMMIT or
// ROLLBACK. One that is destroyed unfinished is rolled back. Rows from query() use the
// transaction's connection and must be gone before the transaction finishes.
class Tx {
 public:
  explicit Tx(Lease lease) : lease_(std::move(lease)) {}
  Tx(Tx&&) noexcept = default;
  ~Tx();

  platform::Result<ExecResult> exec(std::string_view sql, const Args& args = {});
  platform::Result<Rows> query(std::string_view sql, const Args& args = {});
  platform::Result<Row> queryRow(std::string_view sql, const Args& args = {});
  platform::Result<Value> queryValue(std::string_view sql, const Args& args = {});

  // Runs "COMMIT". When it fails because of a lock held elsewhere, or leaves the transaction
  // open for any other reason, "ROLLBACK" runs on the same connection; the commit's error is
  // returned either way. The transaction is finished afterwards.
  platform::MaybeError commit();
  // Runs "ROLLBACK". The transaction is finished afterwards.
  platform::MaybeError rollback();

 private:
  platform::MaybeError finishedError() const;

  Lease lease_;  // empty once the transaction is finished
};

// A statement text checked once by SQLite and run any number of times; each run prepares it
// again, on whichever connection of the pool it takes, and keeps no prepared statement.
class CheckedSql {
 public:
  CheckedSql(Pool& pool, std::string sql) : pool_(&pool), sql_(std::move(sql)) {}

  platform::Result<ExecResult> exec(const Args& args = {}) const;
  platform::Result<Rows> query(const Args& args = {}) const;
  platform::Result<Row> queryRow(const Args& args = {}) const;
  platform::Result<Value> queryValue(const Args& args = {}) const;

 private:
  Pool* pool_;
  std::string sql_;
};

// What the pool holds at a moment, and counts since it was made.
struct Stats {
  int maxOpenConnections = 0;  // 0: unlimited
  int openConnections = 0;     // in use and idle
  int inUse = 0;
  int idle = 0;
  std::int64_t waitCount = 0;          // times a caller waited for a connection
  std::int64_t maxIdleClosed = 0;      // connections closed because the idle limit was reached
  std::int64_t maxLifetimeClosed = 0;  // connections closed for age
};

class Pool {
 public:
  explicit Pool(Opener opener);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs every statement in sql in turn on one connection; see Conn::exec.
  platform::Result<ExecResult> exec(std::string_view sql, const Args& args = {});
  // Runs the first statement in sql; the cursor holds its connection until destroyed.
  platform::Result<Rows> query(std::string_view sql, const Args& args = {});
  // Returns the first row of the first statement in sql, or "no rows in result set".
  platform::Result<Row> queryRow(std::string_view sql, const Args& args = {});
  // Returns the first column of queryRow's row.
  platform::Result<Value> queryValue(std::string_view sql, const Args& args = {});
  // Checks the first statement in sql with SQLite and returns its text for running later.
  platform::Result<CheckedSql> prepare(std::string_view sql);
  // Takes a connection and runs its begin statement on it.
  platform::Result<Tx> begin();
  // Takes a connection, opening one if none is idle, and gives it back.
  platform::MaybeError ping();

  Stats stats() const;
  // Closes the idle connections; connections in use are closed when they come back. Every
  // later call fails with "database is closed". Closing twice is harmless.
  platform::MaybeError close();

  // Keeps at most n idle connections (n < 0 counts as 0). Default 2.
  void setMaxIdleConns(int n);
  // Lets at most n connections be open at once; callers wait for one. n <= 0: no limit,
  // the default.
  void setMaxOpenConns(int n);
  // Retires connections opened longer than d ago when they are next taken or given back.
  // d <= 0: never, the default.
  void setConnMaxLifetime(std::chrono::nanoseconds d);

  // Takes an idle connection or opens a new one, for several statements in a row; waits
  // while the open limit is reached. The connection goes back when the lease is destroyed.
  platform::Result<Lease> acquire();

 private:
  friend class Lease;
  void giveBack(std::unique_ptr<Conn> conn);
  bool expired(const Conn& conn) const SUNNY_REQUIRES(mu_);
  // Closes idle connections beyond the idle limit or past their lifetime. Returns them, so
  // that the caller destroys them after unlocking.
  std::vector<std::unique_ptr<Conn>> trimIdle() SUNNY_REQUIRES(mu_);

  const Opener opener_;
  mutable platform::Mutex mu_;
  std::condition_variable_any changed_;  // a connection was given back or closed, or limits changed
  std::vector<std::unique_ptr<Conn>> idle_ SUNNY_GUARDED_BY(mu_);
  int open_ SUNNY_GUARDED_BY(mu_) = 0;
  int inUse_ SUNNY_GUARDED_BY(mu_) = 0;
  int waiting_ SUNNY_GUARDED_BY(mu_) = 0;
  int maxIdle_ SUNNY_GUARDED_BY(mu_) = 2;
  int maxOpen_ SUNNY_GUARDED_BY(mu_) = 0;
  std::chrono::nanoseconds maxLifetime_ SUNNY_GUARDED_BY(mu_){0};
  bool closed_ SUNNY_GUARDED_BY(mu_) = false;
  std::int64_t waitCount_ SUNNY_GUARDED_BY(mu_) = 0;
  std::int64_t maxIdleClosed_ SUNNY_GUARDED_BY(mu_) = 0;
  std::int64_t maxLifetimeClosed_ SUNNY_GUARDED_BY(mu_) = 0;
};

}  // namespace sql
