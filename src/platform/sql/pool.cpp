// The connection pool and the cursors, transactions and statements it hands out.
#include "platform/sql/pool.h"

#include <utility>

namespace sql {

using platform::Error;
using platform::MaybeError;
using platform::Result;

Lease& Lease::operator=(Lease&& other) noexcept {
  // Without this test, self-assignment would give back the connection the lease is meant to keep.
  if (this != &other) {
    giveBack();
    pool_ = std::exchange(other.pool_, nullptr);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

void Lease::giveBack() {
  // Moving conn_ out leaves it null, so a second call, such as the destructor's, does nothing.
  if (conn_) pool_->giveBack(std::move(conn_));
  pool_ = nullptr;
}

Tx::~Tx() {
  // Runs before lease_ is destroyed, so the ROLLBACK precedes the connection's return to the pool;
  // a moved-from or finished Tx has an empty lease and skips it.
  if (lease_) (void)lease_->exec("ROLLBACK");  // a failed ROLLBACK leaves nothing to undo
}

MaybeError Tx::finishedError() const {
  return Error("transaction has already been committed or rolled back");
}

Result<ExecResult> Tx::exec(std::string_view sql, const Args& args) {
  if (!lease_) return *finishedError();
  return lease_->exec(sql, args);
}

Result<Rows> Tx::query(std::string_view sql, const Args& args) {
  if (!lease_) return *finishedError();
  auto statement = lease_->prepare(sql, args);
  if (!statement.ok()) return statement.error();
  // The empty lease leaves the connection with the transaction; destroying the cursor just
  // finalizes its statement.
  return Rows(Lease(), std::move(*statement));
}

Result<Row> Tx::queryRow(std::string_view sql, const Args& args) {
  if (!lease_) return *finishedError();
  return lease_->queryRow(sql, args);
}

Result<Value> Tx::queryValue(std::string_view sql, const Args& args) {
  if (!lease_) return *finishedError();
  return lease_->queryValue(sql, args);
}

MaybeError Tx::commit() {
  if (!lease_) return finishedError();
  auto committed = lease_->exec("COMMIT");
  // The busy test must come right after the COMMIT, before another call replaces the connection's
  // error code. Giving the connection back after the ROLLBACK lets the pool keep it instead of
  // closing it.
  if (!committed.ok() && (lease_->lastFailureWasBusy() || lease_->inTransaction())) {
    (void)lease_->exec("ROLLBACK");  // the COMMIT's error is the one reported
  }
  lease_.giveBack();
  return committed.maybeError();
}

MaybeError Tx::rollback() {
  if (!lease_) return finishedError();
  auto rolledBack = lease_->exec("ROLLBACK");
  // If the ROLLBACK failed with the transaction still open, Pool::giveBack closes the connection
  // instead of keeping it.
  lease_.giveBack();
  return rolledBack.maybeError();
}

Result<ExecResult> CheckedSql::exec(const Args& args) const { return pool_->exec(sql_, args); }
Result<Rows> CheckedSql::query(const Args& args) const { return pool_->query(sql_, args); }
Result<Row> CheckedSql::queryRow(const Args& args) const { return pool_->queryRow(sql_, args); }
Result<Value> CheckedSql::queryValue(const Args& args) const {
  return pool_->queryValue(sql_, args);
}

Pool::Pool(Opener opener) : opener_(std::move(opener)) {}

Pool::~Pool() { (void)close(); }  // nobody is left to tell

Result<ExecResult> Pool::exec(std::string_view sql, const Args& args) {
  auto lease = acquire();
  if (!lease.ok()) return lease.error();
  return (*lease)->exec(sql, args);
}

Result<Rows> Pool::query(std::string_view sql, const Args& args) {
  auto lease = acquire();
  if (!lease.ok()) return lease.error();
  auto statement = (*lease)->prepare(sql, args);
  if (!statement.ok()) return statement.error();
  // The lease moves into the cursor, unlike in exec and queryRow, where it ends with the call.
  return Rows(std::move(*lease), std::move(*statement));
}

Result<Row> Pool::queryRow(std::string_view sql, const Args& args) {
  auto lease = acquire();
  if (!lease.ok()) return lease.error();
  return (*lease)->queryRow(sql, args);
}

Result<Value> Pool::queryValue(std::string_view sql, const Args& args) {
  auto lease = acquire();
  if (!lease.ok()) return lease.error();
  return (*lease)->queryValue(sql, args);
}

Result<CheckedSql> Pool::prepare(std::string_view sql) {
  auto lease = acquire();
  if (!lease.ok()) return lease.error();
  if (auto statement = (*lease)->prepare(sql); !statement.ok()) return statement.error();
  return CheckedSql(*this, std::string(sql));
}

Result<Tx> Pool::begin() {
  auto lease = acquire();
  if (!lease.ok()) return lease.error();
  if (auto begun = (*lease)->exec((*lease)->beginStatement()); !begun.ok()) return begun.error();
  return Tx(std::move(*lease));
}

// Runs no SQL: success means that a connection could be had. The temporary lease returns it at the
// end of the expression.
MaybeError Pool::ping() { return acquire().maybeError(); }

Stats Pool::stats() const {
  platform::MutexLock lock(mu_);
  // One lock for the whole snapshot, so that open_ equals inUse_ plus the idle count in it.
  return Stats{
      maxOpen_,          open_, inUse_, static_cast<int>(idle_.size()), waitCount_, maxIdleClosed_,
      maxLifetimeClosed_};
}

MaybeError Pool::close() {
  std::vector<std::unique_ptr<Conn>> closing;
  {
    platform::MutexLock lock(mu_);
    closed_ = true;
    closing.swap(idle_);
    open_ -= static_cast<int>(closing.size());
  }
  // Waiters wake to find closed_ set and fail instead of sleeping on.
  changed_.notify_all();
  return {};
}

void Pool::setMaxIdleConns(int n) {
  // Declared before the lock, so it is destroyed after it and the connections close unlocked.
  std::vector<std::unique_ptr<Conn>> closing;
  platform::MutexLock lock(mu_);
  // 0 keeps no idle connection, whereas 0 in maxOpen_ means no limit.
  maxIdle_ = n < 0 ? 0 : n;
  closing = trimIdle();
}

void Pool::setMaxOpenConns(int n) {
  {
    platform::MutexLock lock(mu_);
    // Lowering the limit closes nothing; acquire just opens no more until open_ falls below it.
    maxOpen_ = n < 0 ? 0 : n;
  }
  changed_.notify_all();
}

void Pool::setConnMaxLifetime(std::chrono::nanoseconds d) {
  std::vector<std::unique_ptr<Conn>> closing;
  platform::MutexLock lock(mu_);
  maxLifetime_ = d.count() < 0 ? std::chrono::nanoseconds{0} : d;
  closing = trimIdle();
}

Result<Lease> Pool::acquire() {
  std::vector<std::unique_ptr<Conn>> retired;  // destroyed after the lock is released
  {
    platform::MutexLock lock(mu_);
    // Starts over after each wake, because another caller may have taken the connection, the pool
    // may have closed or the limits may have changed.
    for (;;) {
      if (closed_) return Error("database is closed");
      while (!idle_.empty()) {
        // Taken from the back, so the connection returned last is reused first.
        auto conn = std::move(idle_.back());
        idle_.pop_back();
        if (expired(*conn)) {
          --open_;
          ++maxLifetimeClosed_;
          retired.push_back(std::move(conn));
          continue;
        }
        ++inUse_;
        return Lease(this, std::move(conn));
      }
      if (maxOpen_ == 0 || open_ < maxOpen_) break;
      ++waitCount_;
      ++waiting_;
      changed_.wait(mu_);
      --waiting_;
    }
    // Reserves the slot before unlocking, so that callers cannot pass the limit together while
    // opener_ runs without the lock. A failed open gives the slot back and wakes a waiter, which
    // may try itself.
    ++open_;
    ++inUse_;
  }
  auto opened = opener_();
  if (!opened.ok()) {
    {
      platform::MutexLock lock(mu_);
      --open_;
      --inUse_;
    }
    changed_.notify_one();
    return opened.error();
  }
  return Lease(this, std::move(*opened));
}

void Pool::giveBack(std::unique_ptr<Conn> conn) {
  std::unique_ptr<Conn> closing;  // destroyed after the lock is released
  {
    platform::MutexLock lock(mu_);
    --inUse_;
    // With callers waiting, the connection is kept whatever the idle limit, so that one of them
    // can take it: at limit 0 it would otherwise be closed and another opened.
    const bool overIdleLimit = waiting_ == 0 && static_cast<int>(idle_.size()) >= maxIdle_;
    if (closed_ || conn->inTransaction() || expired(*conn) || overIdleLimit) {
      // Age is counted first; an unexpired connection dropped because the pool closed or a
      // transaction was left open counts in neither total.
      if (expired(*conn)) {
        ++maxLifetimeClosed_;
      } else if (!closed_ && !conn->inTransaction()) {
        ++maxIdleClosed_;
      }
      --open_;
      closing = std::move(conn);
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  changed_.notify_one();
}

bool Pool::expired(const Conn& conn) const {
  return maxLifetime_.count() > 0 &&
         std::chrono::steady_clock::now() - conn.openedAt() >= maxLifetime_;
}

std::vector<std::unique_ptr<Conn>> Pool::trimIdle() {
  std::vector<std::unique_ptr<Conn>> closing;
  // Walks from the earliest return and rereads the size after each erase: with 3 idle, none
  // expired and a limit of 1, two go and the one returned last stays.
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (expired(**it)) {
      ++maxLifetimeClosed_;
    } else if (static_cast<int>(idle_.size()) > maxIdle_) {
      ++maxIdleClosed_;
    } else {
      ++it;
      continue;
    }
    closing.push_back(std::move(*it));
    it = idle_.erase(it);
    --open_;
  }
  return closing;
}

}  // namespace sql
