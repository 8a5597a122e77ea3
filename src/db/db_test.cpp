#include "db/db.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "platform/sql/sql_testing.h"

namespace db {
namespace {

namespace fs = std::filesystem;
using sql::testing::entries;
using sql::testing::execRaw;
using sql::testing::openRaw;
using sql::testing::readFile;
using sql::testing::StatementTrace;
using sql::testing::TempDir;
using Statements = std::vector<std::string>;

constexpr char kSchema[] =
    "create table if not exists tags (\n\t\tid integer primary key,\n\t\ttag text\n\t)";
// SQLite stores the statement with its start rewritten as CREATE TABLE and without "if not
// exists"; the rest stays as sent, white space included.
constexpr char kStoredSchema[] =
    "CREATE TABLE tags (\n\t\tid integer primary key,\n\t\ttag text\n\t)";

std::string message(const platform::MaybeError& error) {
  return !error.ok() ? error->message() : "ok";
}

// These two name the variant alternative that a test expects, so int64(0) does not equal a text
// "0".
sql::Value int64(std::int64_t v) { return v; }
sql::Value text(const std::string& v) { return v; }

class DatabaseTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name = "sunny.db") const {
    return (dir_.path() / name).string();
  }
  // New reports no error for a bad name, so the result is dereferenced at once and failures are
  // left for the first connection.
  std::shared_ptr<Database> open(const std::string& dsn) {
    auto database = New(dsn);
    EXPECT_TRUE(database.ok());
    return *database;
  }
  // Creates the database file with `sql` run on it by a connection of its own.
  void prepare(const std::string& sql) {
    auto raw = openRaw(path());
    execRaw(raw.get(), sql);
  }
  sql::Value tagsSchema(Database& database) {
    return *database.queryValue("select sql from sqlite_master where name = 'tags'");
  }

  TempDir dir_;
};

TEST_F(DatabaseTest, NewTouchesNothing) {
  auto database = open(path() + "?_journal=bogus");
  EXPECT_TRUE(entries(dir_.path()).empty());
  EXPECT_EQ(database->stats().openConnections, 0);
}

TEST_F(DatabaseTest, FirstStartCreatesTheEmptyTableWithExactlyTheseStatements) {
  StatementTrace trace;
  auto database = open(path());
  EXPECT_EQ(message(database->MakeDB()), "ok");
  EXPECT_EQ(trace.statements(),
            (Statements{"PRAGMA journal_mode = DELETE;", "PRAGMA locking_mode = NORMAL;",
                        "PRAGMA synchronous = NORMAL;", kSchema, "select count(*) from tags",
                        "BEGIN", "COMMIT"}));
  EXPECT_EQ(entries(dir_.path()), Statements{"sunny.db"});  // no journal left behind
  EXPECT_EQ(tagsSchema(*database), text(kStoredSchema));
  EXPECT_EQ(*database->queryValue("select count(*) from tags"), int64(0));
  EXPECT_EQ(database->stats().openConnections, 1);
}

TEST_F(DatabaseTest, BusyTimeoutComesFromTheNameOrIs5000) {
  // A timeout too large for an int is cut to 2147483647, the largest one, instead of being
  // refused.
  const std::pair<std::string, std::int64_t> cases[] = {
      {"", 5000},
      {"?_busy_timeout=250", 250},
      {"?_timeout=99999999999", 2147483647},
  };
  for (const auto& [query, timeout] : cases) {
    auto database = open(path() + query);
    EXPECT_EQ(*database->queryValue("PRAGMA busy_timeout"), int64(timeout)) << query;
  }
}

TEST_F(DatabaseTest, SettingsFromTheNameTakeEffect) {
  struct Case {
    std::string query;
    std::string pragma;
    sql::Value value;
  };
  // The row with three options checks recursive_triggers alone; the other two need only be
  // accepted.
  const Case cases[] = {
      {"?_sync=full", "synchronous", int64(2)},
      {"?_fk=1", "foreign_keys", int64(1)},
      {"?_journal=wal", "journal_mode", text("wal")},
      {"?_locking=exclusive", "locking_mode", text("exclusive")},
      {"?_cslike=true&_rt=on&_defer_fk=yes", "recursive_triggers", int64(1)},
      {"?_secure_delete=fast", "secure_delete", int64(2)},
      {"?_query_only=1", "query_only", int64(1)},
  };
  for (const auto& c : cases) {
    auto database = open(path(c.pragma + ".db") + c.query);
    EXPECT_EQ(*database->queryValue("PRAGMA " + c.pragma), c.value) << c.query;
  }
}

TEST_F(DatabaseTest, MutexAndTransactionLockOptions) {
  auto serialized = open(path());
  // SQLite gives a connection a mutex in serialized mode and null when it was opened with
  // SQLITE_OPEN_NOMUTEX.
  EXPECT_NE(sqlite3_db_mutex((*serialized->acquire())->handle()), nullptr);
  auto multiThread = open(path() + "?_mutex=no");
  EXPECT_EQ(sqlite3_db_mutex((*multiThread->acquire())->handle()), nullptr);

  StatementTrace trace;
  EXPECT_EQ(message(open(path() + "?_txlock=exclusive")->MakeDB()), "ok");
  const Statements statements = trace.statements();
  // The trace ends with the begin statement and COMMIT, so the begin statement is the last but
  // one.
  EXPECT_EQ(statements.at(statements.size() - 2), "BEGIN EXCLUSIVE");
}

TEST_F(DatabaseTest, InvalidOptionsFailWithTheirTextBeforeAnythingIsCreated) {
  const std::pair<std::string, std::string> cases[] = {
      {"?_journal_mode=fast",
       "Invalid _journal: fast, expecting value of 'DELETE TRUNCATE PERSIST MEMORY WAL OFF'"},
      {"?_loc=Mars/Base", "Invalid _loc: Mars/Base: unknown time zone Mars/Base"},
      {"?_mutex=some", "Invalid _mutex: some"},
      {"?_txlock=now", "Invalid _txlock: now"},
      {"?_vacuum=7", "Invalid _auto_vacuum: 7, expecting value of '0 NONE 1 FULL 2 INCREMENTAL'"},
      {"?_timeout=x", "Invalid _busy_timeout: x: not a decimal integer"},
      {"?_fk=2",
       "Invalid _foreign_keys: 2, expecting boolean value of '0 1 false true no yes off on'"},
      {"?_locking=none", "Invalid _locking_mode: none, expecting value of 'NORMAL EXCLUSIVE"},
      {"?_sync=5", "Invalid _synchronous: 5, expecting value of '0 OFF 1 NORMAL 2 FULL 3 EXTRA'"},
      {"?_fk=%zz", "invalid URL escape \"%zz\""},
  };
  for (const auto& [query, text] : cases) {
    auto database = open(path() + query);
    EXPECT_EQ(message(database->MakeDB()), text) << query;
    EXPECT_EQ(database->stats().openConnections, 0) << query;
  }
  // The names are validated before the file is opened, so none of the cases leaves a file.
  EXPECT_TRUE(entries(dir_.path()).empty());
}

TEST_F(DatabaseTest, NamesThatCannotBeOpenedCreateNothing) {
  // SQLite creates a missing file but not a missing directory, and a directory cannot be opened as
  // a database.
  const std::string names[] = {dir_.path().string(), path("missing/sunny.db")};
  for (const auto& name : names) {
    EXPECT_EQ(message(open(name)->MakeDB()), "unable to open database file") << name;
  }
  EXPECT_TRUE(entries(dir_.path()).empty());
}

TEST_F(DatabaseTest, AFileThatIsNotADatabaseIsLeftUnchanged) {
  const std::string bytes(600, 'x');
  std::ofstream(path(), std::ios::binary) << bytes;
  auto database = open(path());
  // SQLite opens the file without checking its content; the error appears when a set-up statement
  // first reads it. The connection is then dropped, so the pool counts none below.
  EXPECT_EQ(message(database->MakeDB()), "file is not a database");
  EXPECT_EQ(readFile(path()), bytes);
  EXPECT_EQ(entries(dir_.path()), Statements{"sunny.db"});
  EXPECT_EQ(database->stats().openConnections, 0);

  fs::remove(path());  // the next statement runs the set-up again
  EXPECT_EQ(message(database->MakeDB()), "ok");
}

int openFileCount() {
  // The iterator's own descriptor is counted in each call, so it cancels out when two counts are
  // compared.
  return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

TEST_F(DatabaseTest, FailedSetUpsCloseTheirHandles) {
  std::ofstream(path("text"), std::ios::binary) << std::string(600, 'x');
  // These fail at different points: the text file in the setting statements, the missing salt
  // after opening, and the last two in opening itself.
  const std::string names[] = {path("text"), path("salted.db") + "?_auth_crypt=ssha1",
                               dir_.path().string(), path("missing/x.db")};
  const int before = openFileCount();
  for (int round = 0; round < 3; ++round) {
    for (const auto& name : names) EXPECT_FALSE(open(name)->MakeDB().ok()) << name;
  }
  EXPECT_EQ(openFileCount(), before);
}

TEST_F(DatabaseTest, PrivateAndInMemoryDatabasesLeaveNoFile) {
  const fs::path before = fs::current_path();
  // With the working directory here, a file wrongly created under a relative name would show up in
  // the listing at the end.
  fs::current_path(dir_.path());
  for (const std::string name : {"", ":memory:"}) {
    auto database = open(name);
    EXPECT_EQ(message(database->MakeDB()), "ok") << name;
    // An in-memory database lives as long as its connection, so this finds the table only because
    // the pool reuses the one that MakeDB used.
    EXPECT_EQ(*database->queryValue("select count(*) from tags"), int64(0)) << name;
  }
  // The working directory belongs to the whole process, so it is put back for later tests.
  fs::current_path(before);
  EXPECT_TRUE(entries(dir_.path()).empty());
}

TEST_F(DatabaseTest, ASecondMakeDBWritesNothing) {
  ASSERT_EQ(message(open(path())->MakeDB()), "ok");
  const std::string first = readFile(path());
  // The table is empty, so both later calls run the empty transaction again; it changes no page
  // and the file stays the same byte for byte.
  auto again = open(path());
  ASSERT_EQ(message(again->MakeDB()), "ok");
  ASSERT_EQ(message(again->MakeDB()), "ok");
  EXPECT_EQ(readFile(path()), first);
}

TEST_F(DatabaseTest, ExistingTablesAndRowsAreLeftAlone) {
  struct Case {
    std::string sql;
    sql::Value schema;  // of tags after MakeDB
    bool seeded;        // whether the empty transaction ran
  };
  const Case cases[] = {
      {"create table tags (id integer primary key, tag text);"
       "insert into tags values (5, 'x'), (6, null);",
       text("CREATE TABLE tags (id integer primary key, tag text)"), false},
      {"create table tags (name text, weight real); insert into tags values ('a', 1.5);",
       text("CREATE TABLE tags (name text, weight real)"), false},
      {"create table tags (id integer primary key, tag text);",
       text("CREATE TABLE tags (id integer primary key, tag text)"), true},
  };
  for (const auto& c : cases) {
    fs::remove(path());
    prepare(c.sql);
    const std::string before = readFile(path());
    StatementTrace trace;
    auto database = open(path());
    EXPECT_EQ(message(database->MakeDB()), "ok") << c.sql;
    // With rows present the count is the last statement; with an empty table the trace ends in
    // COMMIT.
    EXPECT_EQ(trace.statements().back() == "COMMIT", c.seeded) << c.sql;
    EXPECT_EQ(readFile(path()), before) << c.sql;
    EXPECT_EQ(tagsSchema(*database), c.schema) << c.sql;
  }
}

TEST_F(DatabaseTest, OtherTablesStayWhenTagsIsAdded) {
  prepare("create table other (x); insert into other values (42);");
  auto database = open(path());
  EXPECT_EQ(message(database->MakeDB()), "ok");
  EXPECT_EQ(*database->queryValue("select x from other"), int64(42));
  EXPECT_EQ(tagsSchema(*database), text(kStoredSchema));
}

// Runs MakeDB in a child process without the right to write files it does not own: as the
// user nobody when the tests run as root. Returns MakeDB's outcome text.
std::string makeDbUnprivileged(const std::string& dsn) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return "pipe failed";
  const pid_t child = fork();
  if (child == 0) {
    close(pipeFds[0]);
    std::string outcome;
    // The group is changed first, because after setuid the process may no longer change it. Root
    // has to be left since it bypasses file permissions.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
      outcome = "could not become nobody";
    } else {
      outcome = message(Database(dsn).MakeDB());
    }
    ssize_t ignored = write(pipeFds[1], outcome.data(), outcome.size());
    (void)ignored;
    // _exit ends the child without running the test program's exit handlers or flushing its copied
    // output buffers.
    _exit(0);
  }
  // The parent's copy of the write end must be closed, or the read loop would never see the end of
  // the pipe.
  close(pipeFds[1]);
  std::string outcome;
  char buffer[256];
  for (ssize_t got; (got = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
    outcome.append(buffer, got);
  close(pipeFds[0]);
  waitpid(child, nullptr, 0);
  return outcome;
}

TEST_F(DatabaseTest, ReadOnlyDatabasesNeedTagsToBeThereAlready) {
  enum Way { unwritableFile, uriModeRo, queryOnly };
  // With tags present, the create statement does nothing and the empty transaction writes nothing,
  // so a read-only database succeeds; without it the create statement has to write.
  const std::pair<bool, std::string> kinds[] = {{true, "ok"},
                                                {false, "attempt to write a readonly database"}};
  for (Way way : {unwritableFile, uriModeRo, queryOnly}) {
    for (const auto& [hasTags, outcome] : kinds) {
      fs::remove(path());
      prepare(hasTags ? kSchema : "create table other (x)");
      const std::string before = readFile(path());
      std::string got;
      if (way == unwritableFile) {
        // Others may enter and list the directory but not write in it, which lets the child reach
        // the file as nobody.
        fs::permissions(dir_.path(),
                        fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        fs::permissions(path(), fs::perms::owner_read | fs::perms::others_read);
        got = makeDbUnprivileged(path());
        fs::permissions(path(), fs::perms::owner_read | fs::perms::owner_write);
      } else {
        const std::string dsn =
            way == uriModeRo ? "file:" + path() + "?mode=ro" : path() + "?_query_only=1";
        got = message(open(dsn)->MakeDB());
      }
      EXPECT_EQ(got, outcome) << "way " << way << ", tags " << hasTags;
      EXPECT_EQ(readFile(path()), before) << "way " << way << ", tags " << hasTags;
    }
  }
}

// A read-only connection cannot switch its file between WAL and a rollback journal: the
// default mode leaves the file's own, and a mode across that line fails with the reason.
TEST_F(DatabaseTest, ReadOnlyConnectionsKeepTheJournalModeOfTheFile) {
  struct Case {
    std::string fileMode;
    std::string options;  // after mode=ro
    std::string outcome;
    sql::Value journalMode;  // of the connection, when it opened
  };
  const Case cases[] = {
      {"wal", "", "ok", text("wal")},
      {"wal", "&_journal=WAL", "ok", text("wal")},
      {"wal",
       "&_journal_mode=delete",
       "_journal_mode=DELETE cannot be set: the database is in WAL mode and opened read-only",
       {}},
      {"wal",
       "&_journal=truncate",
       "_journal_mode=TRUNCATE cannot be set: the database is in WAL mode and opened read-only",
       {}},
      {"delete", "", "ok", text("delete")},
      {"delete", "&_journal=memory", "ok", text("memory")},
      {"delete",
       "&_journal=wal",
       "_journal_mode=WAL cannot be set: the database is not in WAL mode and opened read-only",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileMode + c.options);
    fs::remove(path());
    prepare("pragma journal_mode = " + c.fileMode + "; " + kSchema);
    const std::string before = readFile(path());
    auto database = open("file:" + path() + "?mode=ro" + c.options);
    EXPECT_EQ(message(database->MakeDB()), c.outcome);
    if (c.outcome == "ok") {
      EXPECT_EQ(*database->queryValue("PRAGMA journal_mode"), c.journalMode);
    }
    EXPECT_EQ(readFile(path()), before);
  }
}

// Reading a WAL database needs its -shm file, which a directory that the process cannot write
// does not let SQLite create; a rollback journal database there opens (above).
TEST_F(DatabaseTest, WalDatabaseInADirectoryThatCannotBeWrittenSaysWhy) {
  prepare(std::string("pragma journal_mode = wal; ") + kSchema);
  const fs::perms readAndSearch = fs::perms::owner_read | fs::perms::owner_exec |
                                  fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(dir_.path(), readAndSearch);
  for (const std::string& dsn : {path(), "file:" + path() + "?mode=ro"}) {
    EXPECT_EQ(makeDbUnprivileged(dsn),
              "the database is in WAL mode and read-only here, and SQLite cannot create its -shm "
              "file in the database's directory")
        << dsn;
  }
  fs::permissions(dir_.path(), fs::perms::owner_all);
  EXPECT_EQ(entries(dir_.path()), Statements{"sunny.db"});
}

TEST_F(DatabaseTest, UriNamesKeepTheirParametersAndStillReadTheOptions) {
  prepare(kSchema);
  // SQLite itself handles mode=ro, while _fk is read by the store, so both must work in one name.
  auto database = open("file:" + path() + "?mode=ro&_fk=1");
  EXPECT_EQ(message(database->MakeDB()), "ok");
  EXPECT_EQ(*database->queryValue("PRAGMA foreign_keys"), int64(1));
  EXPECT_EQ(database->exec("insert into tags (tag) values ('x')").error().message(),
            "attempt to write a readonly database");
}

// The connection's timeout is the name's (BusyTimeoutComesFromTheNameOrIs5000 reads it back):
// a lock held elsewhere is given up on once it has passed, not before.
TEST_F(DatabaseTest, ALockHeldElsewhereFailsAfterTheBusyTimeout) {
  prepare(kSchema);
  auto holder = openRaw(path());
  execRaw(holder.get(), "begin exclusive");
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;

  EXPECT_EQ(message(open(path() + "?_busy_timeout=0")->MakeDB()), "database is locked");

  const auto waited = Clock::now();
  EXPECT_EQ(message(open(path() + "?_timeout=300")->MakeDB()), "database is locked");
  EXPECT_GE(Clock::now() - waited, milliseconds(250));
}

TEST_F(DatabaseTest, SqliteCryptDigestsTheFirstArgumentAndSalt) {
  struct Case {
    std::string options;
    std::string input;
    std::string hex;
  };
  const std::string sha1Long = "84983E441C3BD26EBAAE4AA1F95129E5E54670F1";
  const std::string sha256Abc = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  // Salted cases split a known input between argument and salt, such as "a" and "bc" for "abc";
  // "%63" is the escaped form of "c". A salt with an unsalted digest must change nothing.
  const Case cases[] = {
      {"_auth_crypt=SHA1", "abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
      {"_auth_crypt=sha256", "abc", sha256Abc},
      {"_auth_crypt=sha256&_auth_salt=ignored", "abc", sha256Abc},
      {"_auth_crypt=SHA256", "",
       "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
      {"_auth_crypt=SHA384", "abc",
       "CB00753F45A35E8BB5A03D699AC65007272C32AB0EDED1631A8B605A43FF5BED8086072BA1E7CC2358BAEC"
       "A134C825A7"},
      {"_auth_crypt=SHA512", "abc",
       "DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A2192992A274FC1A836BA3C2"
       "3A3FEEBBD454D4423643CE80E2A9AC94FA54CA49F"},
      {"_auth_crypt=SSHA1&_auth_salt=mnopnopq", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmno",
       sha1Long},
      {"_auth_crypt=ssha256&_auth_salt=bc", "a", sha256Abc},
      {"_auth_crypt=SSHA384&_auth_salt=%63", "ab",
       "CB00753F45A35E8BB5A03D699AC65007272C32AB0EDED1631A8B605A43FF5BED8086072BA1E7CC2358BAEC"
       "A134C825A7"},
      {"_auth_crypt=SSHA512&_auth_salt=abc", "",
       "DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A2192992A274FC1A836BA3C2"
       "3A3FEEBBD454D4423643CE80E2A9AC94FA54CA49F"},
  };
  for (const auto& c : cases) {
    auto database = open(":memory:?" + c.options);
    auto row = database->queryRow("select hex(sqlite_crypt(?1, 0)), typeof(sqlite_crypt(?1, 'x'))",
                                  {c.input});
    ASSERT_TRUE(row.ok()) << c.options << ": " << row.error().message();
    EXPECT_EQ(*row, (sql::Row{text(c.hex), text("blob")})) << c.options;
  }

  // Deterministic, so it may serve in an index.
  auto indexed = open(":memory:?_auth_crypt=sha1");
  EXPECT_TRUE(indexed->exec("create table t (x); create index i on t (sqlite_crypt(x, 0))").ok());

  // An unknown digest name is no error: the function is simply not registered.
  for (const std::string none : {"", "?_auth_crypt=md5"}) {
    EXPECT_EQ(open(":memory:" + none)->exec("select sqlite_crypt('a', 0)").error().message(),
              "no such function: sqlite_crypt");
  }
}

TEST_F(DatabaseTest, SaltedCryptWithoutSaltFailsAfterOpening) {
  for (const std::string variant : {"SSHA1", "ssha256", "Ssha384", "SSHA512"}) {
    fs::remove(path());
    auto database = open(path() + "?_auth_crypt=" + variant + "&_auth_salt=");
    std::string lower = variant;
    // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned
    // char.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(message(database->MakeDB()), "_auth_crypt=" + lower + ", requires _auth_salt");
    // Unlike the invalid options above, this failure comes after opening, so the file already
    // exists.
    EXPECT_EQ(entries(dir_.path()), Statements{"sunny.db"}) << variant;
    EXPECT_EQ(database->stats().openConnections, 0) << variant;
  }
}

}  // namespace
}  // namespace db
