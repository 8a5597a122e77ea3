/*
 * Runs the pool against real SQLite connections and checks its counters, results and error texts.
 * CountingOpener supplies the connections and counts how often the pool asks for one, which tells
 * reuse from reopening. The PoolTest cases use in-memory databases, private to each connection, so
 * a table is found again just on the connection that made it. The PoolFileTest cases share a
 * database file, which makes commits, rollbacks and locks visible from one connection to another.
 */
#include "platform/sql/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/sql/sql_testing.h"

namespace sql {
namespace {

using platform::Error;
using platform::Result;
using testing::StatementTrace;
using testing::TempDir;

// Opens plain connections to one database and counts how often it was asked to.
struct CountingOpener {
  std::string path = ":memory:";
  std::string begin = "BEGIN";
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  // Shared, so that the copies held by opener's lambdas add to the counter the test reads.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  Opener opener() const {
    // Copies the struct, so later changes to path, begin or flags do not reach an opener already
    // made.
    return [*this]() -> Result<std::unique_ptr<Conn>> {
      ++*calls;
      sqlite3* handle = nullptr;
      int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
      if (rc != SQLITE_OK) {
        // SQLite may hand back a handle even when opening fails, and it must still be closed.
        sqlite3_close(handle);
        return Error(sqlite3_errstr(rc));
      }
      // No waiting on locks, so a commit that meets one fails without delay.
      sqlite3_busy_timeout(handle, 0);
      return std::make_unique<Conn>(handle, begin);
    };
  }
};

// Gives an expected integer the type that a Value holds, since comparing Values checks the type as
// well: int64(2) differs from 2.0.
Value int64(std::int64_t v) { return v; }

TEST(PoolTest, OpensOnlyWhenNeededAndReusesTheIdleConnection) {
  CountingOpener open;
  Pool pool(open.opener());
  EXPECT_EQ(*open.calls, 0);
  EXPECT_EQ(pool.stats().openConnections, 0);

  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.exec("select 1").ok());
  EXPECT_EQ(*open.calls, 1);
  Stats stats = pool.stats();
  EXPECT_EQ(stats.openConnections, 1);
  EXPECT_EQ(stats.idle, 1);
  EXPECT_EQ(stats.inUse, 0);
}

TEST(PoolTest, OpensWithoutLimitAndKeepsTwoIdle) {
  CountingOpener open;
  Pool pool(open.opener());
  {
    // A cursor holds its connection, so five live cursors need five connections.
    std::vector<Rows> held;
    for (int i = 0; i < 5; ++i) {
      auto rows = pool.query("select 1");
      ASSERT_TRUE(rows.ok());
      held.push_back(std::move(*rows));
    }
    EXPECT_EQ(*open.calls, 5);
    EXPECT_EQ(pool.stats().inUse, 5);
  }
  // The cursors are gone: two connections fit the default idle limit and 5 - 2 = 3 are closed.
  Stats stats = pool.stats();
  EXPECT_EQ(stats.openConnections, 2);
  EXPECT_EQ(stats.idle, 2);
  EXPECT_EQ(stats.maxIdleClosed, 3);

  pool.setMaxIdleConns(0);
  EXPECT_EQ(pool.stats().openConnections, 0);
}

TEST(PoolTest, OpenLimitMakesCallersWaitForAConnection) {
  CountingOpener open;
  Pool pool(open.opener());
  pool.setMaxOpenConns(1);
  auto held = pool.query("select 1");
  ASSERT_TRUE(held.ok());

  std::optional<Result<Value>> waited;
  // Blocks, since the limit is 1 and held has the connection. waitCount rises under the pool's
  // lock, which the waiter releases by going to sleep, so a nonzero count shows that it waits.
  std::thread other([&] { waited = pool.queryValue("select 7"); });
  while (pool.stats().waitCount == 0) std::this_thread::yield();
  *held = Rows(Lease(), Statement(nullptr));  // gives the connection back
  other.join();

  ASSERT_TRUE(waited->ok());
  EXPECT_EQ(**waited, int64(7));
  // Still one open: the waiter got the connection that held returned.
  EXPECT_EQ(*open.calls, 1);
}

TEST(PoolTest, RetiresConnectionsPastTheirLifetime) {
  CountingOpener open;
  Pool pool(open.opener());
  pool.setConnMaxLifetime(std::chrono::milliseconds(1));
  ASSERT_TRUE(pool.exec("select 1").ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(pool.exec("select 1").ok());
  EXPECT_EQ(*open.calls, 2);
  // At least 1, because a connection may also pass 1 ms during its own call and be retired on
  // return.
  EXPECT_GE(pool.stats().maxLifetimeClosed, 1);
}

TEST(PoolTest, AFailedOpenIsReturnedUnchangedAndLeavesNoConnection) {
  int calls = 0;
  CountingOpener good;
  Opener real = good.opener();
  Pool pool([&]() -> Result<std::unique_ptr<Conn>> {
    if (++calls == 1) return Error("unable to open database file");
    return real();
  });
  auto failed = pool.ping();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed->message(), "unable to open database file");
  // The slot that acquire reserved before opening must have been released.
  EXPECT_EQ(pool.stats().openConnections, 0);
  EXPECT_EQ(pool.stats().inUse, 0);

  EXPECT_TRUE(pool.ping().ok());
  EXPECT_EQ(calls, 2);
}

TEST(PoolTest, ValuesRoundTripThroughEveryStorageClass) {
  CountingOpener open;
  Pool pool(open.opener());
  // The integer is -(2^53 + 1), which a double cannot hold, so a detour through double would show;
  // the string checks that an embedded NUL survives.
  const Row values{std::monostate{}, int64(-9007199254740993), 2.5, std::string("a\0b", 3),
                   Blob{0, 1, 255}};
  auto row = pool.queryRow("select ?, ?, ?, ?, ?", values);
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ(*row, values);
}

TEST(PoolTest, RowsCursorWalksEveryRowThenStops) {
  CountingOpener open;
  Pool pool(open.opener());
  auto rows = pool.query("select column1, column2 from (values (1, 'a'), (2, 'b'), (3, null))");
  ASSERT_TRUE(rows.ok());
  std::vector<Row> seen;
  for (;;) {
    auto more = rows->next();
    ASSERT_TRUE(more.ok());
    if (!*more) break;
    seen.push_back(rows->row());
  }
  EXPECT_EQ(seen, (std::vector<Row>{{int64(1), std::string("a")},
                                    {int64(2), std::string("b")},
                                    {int64(3), std::monostate{}}}));
}

TEST(PoolTest, FailuresCarrySqliteTextsUnchanged) {
  CountingOpener open;
  Pool pool(open.opener());
  struct Case {
    std::string sql;
    Args args;
    std::string message;
  };
  // The third text has one parameter and gets two arguments, which is refused before it runs. The
  // last message comes from Conn::queryRow, not from SQLite.
  const Case cases[] = {
      {"bogus", {}, "near \"bogus\": syntax error"},
      {"select * from missing", {}, "no such table: missing"},
      {"select ?", {int64(1), int64(2)}, "column index out of range"},
      {"select 1 where 0", {}, "no rows in result set"},
  };
  for (const auto& c : cases) {
    auto row = pool.queryRow(c.sql, c.args);
    ASSERT_FALSE(row.ok()) << c.sql;
    EXPECT_EQ(row.error().message(), c.message) << c.sql;
  }
  EXPECT_EQ(pool.exec("bogus").error().message(), "near \"bogus\": syntax error");
  EXPECT_EQ(pool.prepare("bogus").error().message(), "near \"bogus\": syntax error");
}

TEST(PoolTest, ExecRunsEveryStatementAndSpreadsArgumentsOverThem) {
  CountingOpener open;
  Pool pool(open.opener());
  pool.setMaxIdleConns(1);  // one connection, so the in-memory table stays
  // The first insert takes 1 and 2, the second takes 3, giving rows (1, 2) and (3, 0): two
  // changes, last rowid 2 and a sum of 4 + 2 = 6.
  auto done =
      pool.exec("create table t(a, b); insert into t values (?, ?); insert into t values (?, 0);",
                {int64(1), int64(2), int64(3)});
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_EQ(done->rowsAffected, 2);
  EXPECT_EQ(done->lastInsertId, 2);
  EXPECT_EQ(*pool.queryValue("select sum(a) + sum(b) from t"), int64(6));
  // The first statement takes no argument and the second takes one, so one is left over.
  EXPECT_EQ(pool.exec("select 1; select ?", {int64(1), int64(2)}).error().message(),
            "column index out of range");
}

TEST(PoolTest, PreparedStatementRunsManyTimes) {
  CountingOpener open;
  Pool pool(open.opener());
  auto square = pool.prepare("select ? * ?");
  ASSERT_TRUE(square.ok());
  for (std::int64_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(*square->queryValue({i, i}), int64(i * i));
  }
}

// A pool over one database file, with a connection of another "process" beside it.
class PoolFileTest : public ::testing::Test {
 protected:
  // pool_ already exists here but has opened nothing, so setting the path now is early enough.
  PoolFileTest() {
    open_.path = (dir_.path() / "t.db").string();
    auto db = testing::openRaw(open_.path);
    testing::execRaw(db.get(), "create table t(x)");
  }
  std::int64_t count() {
    return std::get<std::int64_t>(*pool_.queryValue("select count(*) from t"));
  }

  // Members are destroyed in reverse order, so pool_ closes its idle connections before open_ and
  // dir_ go.
  TempDir dir_;
  CountingOpener open_;
  // Makes a fresh opener for each connection, so path and begin are read when it opens; passing
  // open_.opener() directly would freeze the path at ":memory:".
  Pool pool_{[this] { return open_.opener()(); }};
};

TEST_F(PoolFileTest, TransactionBeginsWithTheConnectionsStatementAndCommits) {
  open_.begin = "BEGIN IMMEDIATE";
  StatementTrace trace;
  auto tx = pool_.begin();
  ASSERT_TRUE(tx.ok());
  EXPECT_EQ(pool_.stats().inUse, 1);
  ASSERT_TRUE(tx->exec("insert into t values (1)").ok());
  EXPECT_EQ(*tx->queryValue("select count(*) from t"), int64(1));
  EXPECT_TRUE(tx->commit().ok());
  EXPECT_EQ(trace.statements(),
            (std::vector<std::string>{"BEGIN IMMEDIATE", "insert into t values (1)",
                                      "select count(*) from t", "COMMIT"}));
  EXPECT_EQ(pool_.stats().inUse, 0);
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(tx->commit()->message(), "transaction has already been committed or rolled back");
}

TEST_F(PoolFileTest, RolledBackOrAbandonedTransactionsLeaveNothing) {
  {
    auto tx = pool_.begin();
    ASSERT_TRUE(tx->exec("insert into t values (1)").ok());
    EXPECT_TRUE(tx->rollback().ok());
  }
  {
    // Goes out of scope without commit or rollback, so the destructor of Tx issues the ROLLBACK.
    auto tx = pool_.begin();
    ASSERT_TRUE(tx->exec("insert into t values (2)").ok());
  }
  EXPECT_EQ(count(), 0);
  // A rolled back connection is fit for reuse, so both transactions and the count shared one.
  EXPECT_EQ(pool_.stats().openConnections, 1);
}

TEST_F(PoolFileTest, CommitMeetingALockRollsBackOnTheSameConnection) {
  auto reader = testing::openRaw(open_.path);
  testing::execRaw(reader.get(), "begin; select count(*) from t;");  // holds a shared lock

  StatementTrace trace;
  auto tx = pool_.begin();
  // The insert succeeds beside the reader's shared lock; it is the COMMIT that needs the file to
  // itself.
  ASSERT_TRUE(tx->exec("insert into t values (1)").ok());
  auto failed = tx->commit();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed->message(), "database is locked");
  const auto statements = trace.statements();
  ASSERT_GE(statements.size(), 2u);
  EXPECT_EQ(statements[statements.size() - 2], "COMMIT");
  EXPECT_EQ(statements.back(), "ROLLBACK");

  testing::execRaw(reader.get(), "commit");
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(*open_.calls, 1);  // the same connection came back, outside any transaction
  auto again = pool_.begin();
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->commit().ok());
}

TEST_F(PoolFileTest, AConnectionLeftInsideATransactionIsNotReused) {
  // exec leaves the transaction open, so giveBack closes the connection, and closing it discards
  // the insert.
  ASSERT_TRUE(pool_.exec("begin; insert into t values (1)").ok());
  EXPECT_EQ(pool_.stats().openConnections, 0);
  EXPECT_EQ(count(), 0);
}

TEST(PoolTest, CloseEndsEveryLaterCall) {
  CountingOpener open;
  Pool pool(open.opener());
  auto held = pool.query("select 1");
  // held occupies the first connection, so this opens a second, which goes idle and is the one
  // close() closes.
  ASSERT_TRUE(pool.exec("select 1").ok());
  EXPECT_TRUE(pool.close().ok());
  EXPECT_EQ(pool.stats().openConnections, 1);  // the one still in use
  *held = Rows(Lease(), Statement(nullptr));
  EXPECT_EQ(pool.stats().openConnections, 0);
  EXPECT_EQ(pool.exec("select 1").error().message(), "database is closed");
  EXPECT_EQ(pool.begin().error().message(), "database is closed");
  EXPECT_TRUE(pool.close().ok());
}

TEST(PoolTest, ThreadsShareThePoolOneCallerPerConnection) {
  CountingOpener open;
  // Without SQLite's own mutex, two threads on one connection would be a race; the pool alone
  // keeps them apart.
  open.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  Pool pool(open.opener());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (std::int64_t i = 0; i < 200; ++i) {
        // Values differ across threads, because i stays below 1000: thread 3 at i = 5 asks for
        // 3005, so an answer meant for another caller shows.
        auto v = pool.queryValue("select ? + 0", {t * 1000 + i});
        if (!v.ok() || *v != int64(t * 1000 + i)) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  // With no caller left, the default idle limit bounds what stays open.
  EXPECT_LE(pool.stats().openConnections, 2);
  EXPECT_EQ(pool.stats().inUse, 0);
}

}  // namespace
}  // namespace sql
