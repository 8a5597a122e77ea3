/*
 * Runs readDataSourceName over tables of data source names and compares the resulting options, or
 * the exact failure text, with what each row expects. Names that should be accepted go through the
 * helper read, which records a test failure if they are refused. The failure table calls
 * readDataSourceName directly, because it needs the error itself. The rows are independent of each
 * other and share only constants. No database is opened, but the zone rows depend on the zone
 * files installed on the system.
 */
#include "db/dsn.h"

#include <gtest/gtest.h>

#include <limits>

namespace db {
namespace {

using namespace std::string_literals;
using Statements = std::vector<std::string>;

// The statements of the settings that have a default. A row that changes one of them writes out
// its own text in that place.
const std::string kJournal = "PRAGMA journal_mode = DELETE;";
const std::string kLocking = "PRAGMA locking_mode = NORMAL;";
const std::string kSync = "PRAGMA synchronous = NORMAL;";
// Follows the order of the settings table, which matters because the vectors are compared element
// by element.
const Statements kDefaults = {kJournal, kLocking, kSync};

// Reads a name that is expected to be valid. A refusal is recorded as a failure with its message,
// and the test carries on.
ConnectionOptions read(const std::string& dsn) {
  auto options = readDataSourceName(dsn);
  EXPECT_TRUE(options.ok()) << dsn << ": " << options.error().message();
  // Default options stand in after a refusal, so that the caller's remaining checks and rows still
  // run without reading a value that does not exist.
  return options.ok() ? *options : ConnectionOptions{};
}

// Covers how the name is split and how the query becomes statements. Whole statement lists are
// compared, so an extra, missing or misplaced statement fails the row.
TEST(DataSourceNameTest, FileNameAndSettingStatements) {
  struct Case {
    std::string dsn;
    std::string fileName;
    Statements statements;
  };
  // The last row gives its keys in exactly the reverse of the expected order, which shows that the
  // statements follow the settings table and not the query. The row with ";" and "&&" mixes both
  // separators with empty pairs, and "_journal%5Fmode" shows that keys are decoded before they are
  // looked up.
  const Case cases[] = {
      {"sunny.db", "sunny.db", kDefaults},
      {"", "", kDefaults},
      {":memory:", ":memory:", kDefaults},
      {"sunny.db?", "sunny.db", kDefaults},
      {"?_fk=1", "?_fk=1", kDefaults},  // a leading "?" belongs to the file name
      {"sunny.db?_sync=full", "sunny.db", {kJournal, kLocking, "PRAGMA synchronous = FULL;"}},
      {"file:sunny.db?mode=ro&_fk=1",
       "file:sunny.db?mode=ro&_fk=1",
       {"PRAGMA foreign_keys = 1;", kJournal, kLocking, kSync}},
      {"file:sunny.db", "file:sunny.db", kDefaults},
      {"a.db?_journal_mode=WAL&_journal=DELETE", "a.db", kDefaults},  // shorter key wins
      {"a.db?_journal_mode=wal", "a.db", {"PRAGMA journal_mode = WAL;", kLocking, kSync}},
      {"a.db?_locking=exclusive", "a.db", {kJournal, "PRAGMA locking_mode = EXCLUSIVE;", kSync}},
      {"a.db?_locking_mode=Exclusive",
       "a.db",
       {kJournal, "PRAGMA locking_mode = EXCLUSIVE;", kSync}},
      {"a.db?_fk=", "a.db", kDefaults},          // empty value: not given
      {"a.db?_fk=&_fk=1", "a.db", kDefaults},    // the first value counts, even empty
      {"a.db?_FK=1", "a.db", kDefaults},         // keys are case-sensitive
      {"a.db?_unknown=7&x", "a.db", kDefaults},  // unknown keys are ignored
      {"a.db?_fk=0&_fk=1", "a.db", {"PRAGMA foreign_keys = 0;", kJournal, kLocking, kSync}},
      {"a.db?;_fk=yes&&_rt=On;",
       "a.db",
       {"PRAGMA foreign_keys = 1;", kJournal, kLocking, "PRAGMA recursive_triggers = 1;", kSync}},
      {"a.db?_journal%5Fmode=memory", "a.db", {"PRAGMA journal_mode = MEMORY;", kLocking, kSync}},
      {"a.db?_sync=2", "a.db", {kJournal, kLocking, "PRAGMA synchronous = 2;"}},
      {"a.db?_synchronous=extra", "a.db", {kJournal, kLocking, "PRAGMA synchronous = EXTRA;"}},
      {"a.db?_secure_delete=fast",
       "a.db",
       {kJournal, kLocking, "PRAGMA secure_delete = FAST;", kSync}},
      {"a.db?_secure_delete=TRUE",
       "a.db",
       {kJournal, kLocking, "PRAGMA secure_delete = ON;", kSync}},
      {"a.db?_vacuum=incremental", "a.db", {"PRAGMA auto_vacuum = 2;", kJournal, kLocking, kSync}},
      {"a.db?_writable_schema=1&_sync=off&_secure_delete=0&_rt=1&_query_only=1&_locking=normal"
       "&_journal=wal&_ignore_check_constraints=1&_fk=1&_defer_fk=1&_cslike=1&_vacuum=full",
       "a.db",
       {"PRAGMA auto_vacuum = 1;", "PRAGMA case_sensitive_like = 1;",
        "PRAGMA defer_foreign_keys = 1;", "PRAGMA foreign_keys = 1;",
        "PRAGMA ignore_check_constraints = 1;", "PRAGMA journal_mode = WAL;",
        "PRAGMA locking_mode = NORMAL;", "PRAGMA query_only = 1;", "PRAGMA recursive_triggers = 1;",
        "PRAGMA secure_delete = OFF;", "PRAGMA synchronous = OFF;", "PRAGMA writable_schema = 1;"}},
  };
  // The name is added to each message, since the line of the check is the same for all rows.
  for (const auto& c : cases) {
    ConnectionOptions options = read(c.dsn);
    EXPECT_EQ(options.fileName, c.fileName) << c.dsn;
    EXPECT_EQ(options.settingStatements, c.statements) << c.dsn;
  }
}

// The two steps have separate limits: a value that fits 64 bits but not 32 is clamped and accepted
// here, while one beyond 64 bits belongs to the failure table.
TEST(DataSourceNameTest, BusyTimeoutIsParsedAs64BitsAndClampedTo32) {
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  // 4294967296 is 2^32, which would become 0 if its upper bits were merely dropped; expecting kMax
  // tells clamping from truncation. The two longest values are the ends of the 64-bit range, and
  // the row with both keys shows that the shorter one wins.
  const std::pair<std::string, std::int32_t> cases[] = {
      {"a.db", 5000},
      {"a.db?_busy_timeout=250", 250},
      {"a.db?_timeout=7&_busy_timeout=9", 7},
      {"a.db?_busy_timeout=%2B42", 42},  // "+" itself would stand for a space
      {"a.db?_timeout=0", 0},
      {"a.db?_timeout=-1", -1},
      {"a.db?_timeout=4294967296", kMax},
      {"a.db?_timeout=9223372036854775807", kMax},
      {"a.db?_timeout=-9223372036854775808", kMin},
  };
  for (const auto& [dsn, timeout] : cases) EXPECT_EQ(read(dsn).busyTimeoutMs, timeout) << dsn;
}

// Covers the options that set a field of their own instead of adding a statement.
TEST(DataSourceNameTest, MutexTransactionLockCryptAndZone) {
  EXPECT_TRUE(read("a.db").fullMutex);
  // The upper-case value shows that values, unlike keys, are matched without regard to case.
  EXPECT_FALSE(read("a.db?_mutex=NO").fullMutex);
  EXPECT_TRUE(read("a.db?_mutex=full").fullMutex);

  // The name without a query and the explicit "deferred" must give the same plain "BEGIN".
  const std::pair<std::string, std::string> begins[] = {
      {"a.db", "BEGIN"},
      {"a.db?_txlock=deferred", "BEGIN"},
      {"a.db?_txlock=Immediate", "BEGIN IMMEDIATE"},
      {"a.db?_txlock=EXCLUSIVE", "BEGIN EXCLUSIVE"},
  };
  for (const auto& [dsn, begin] : begins) EXPECT_EQ(read(dsn).beginStatement, begin) << dsn;

  // The mixed-case "Ssha256" must still find its table entry, and "%21" must reach the salt
  // decoded as "!".
  ConnectionOptions salted = read("a.db?_auth_crypt=Ssha256&_auth_salt=pepper%21");
  // Stops the test here when nothing was chosen, because the next lines dereference the optional.
  ASSERT_TRUE(salted.authCrypt);
  EXPECT_EQ(salted.authCrypt->digest, DigestKind::sha256);
  EXPECT_TRUE(salted.authCrypt->salted);
  EXPECT_EQ(salted.authSalt, "pepper!");
  // read also expects success, so this checks two things: an unknown digest name is accepted, and
  // it leaves authCrypt unset.
  EXPECT_FALSE(read("a.db?_auth_crypt=md5").authCrypt);
  EXPECT_FALSE(read("a.db?_auth_crypt=").authCrypt);

  // "auto" skips the zone check in either case, "UTC" and "Local" are accepted by name alone, and
  // "Europe/Berlin" needs a real zone file on the system.
  for (const std::string zone : {"auto", "AUTO", "UTC", "Local", "Europe/Berlin"}) {
    // Comparing with the input shows that the spelling is kept: "AUTO" is not turned into lower
    // case.
    EXPECT_EQ(read("a.db?_loc=" + zone).location, zone);
  }
}

// Pins the wording of the failures and, through rows with two faults, which of them is reported.
TEST(DataSourceNameTest, FailuresNameTheFirstBadPartExactly) {
  // In "_sync=bad&_loc=Mars/Base" the zone is reported although it comes second, because the
  // checking order is fixed. An added "x=%zz" wins even over the zone, since decoding comes first.
  // In "_timeout=+5" the "+" decodes to a space, hence the two spaces in its message. The
  // "UTC%00x" row needs the s suffix: without it, the expected text would end at the NUL byte.
  const std::pair<std::string, std::string> cases[] = {
      {"a.db?_fk=%zz", "invalid URL escape \"%zz\""},
      {"a.db?_fk=%4", "invalid URL escape \"%4\""},
      {"a.db?_fk=%", "invalid URL escape \"%\""},
      {"a.db?%g1=1", "invalid URL escape \"%g1\""},
      {"a.db?x=%\xc3\xa9\xc3\xa9z", "invalid URL escape \"%\xc3\xa9\xc3\xa9\""},
      {"a.db?_fk=1&_fk=%zz", "invalid URL escape \"%zz\""},  // every pair is decoded
      {"a.db?_sync=bad&_loc=Mars/Base", "Invalid _loc: Mars/Base: unknown time zone Mars/Base"},
      {"a.db?_loc=Mars/Base&x=%zz", "invalid URL escape \"%zz\""},
      {"a.db?_loc=../../../etc/passwd",
       "Invalid _loc: ../../../etc/passwd: unknown time zone ../../../etc/passwd"},
      {"a.db?_loc=/usr/share/zoneinfo/UTC",
       "Invalid _loc: /usr/share/zoneinfo/UTC: unknown time zone /usr/share/zoneinfo/UTC"},
      {"a.db?_loc=Europe", "Invalid _loc: Europe: unknown time zone Europe"},
      {"a.db?_loc=zone.tab", "Invalid _loc: zone.tab: unknown time zone zone.tab"},
      {"a.db?_loc=UTC%00x", "Invalid _loc: UTC\0x: unknown time zone UTC\0x"s},
      {"a.db?_txlock=bad&_mutex=a+b", "Invalid _mutex: a b"},
      {"a.db?_vacuum=bad&_txlock=later", "Invalid _txlock: later"},
      {"a.db?_timeout=bad&_vacuum=Sometimes",
       "Invalid _auto_vacuum: Sometimes, expecting value of '0 NONE 1 FULL 2 INCREMENTAL'"},
      {"a.db?_cslike=bad&_busy_timeout=soon", "Invalid _busy_timeout: soon: not a decimal integer"},
      {"a.db?_timeout=1e3", "Invalid _busy_timeout: 1e3: not a decimal integer"},
      {"a.db?_timeout=%2B-5", "Invalid _busy_timeout: +-5: not a decimal integer"},
      {"a.db?_timeout=+5", "Invalid _busy_timeout:  5: not a decimal integer"},
      {"a.db?_timeout=9223372036854775808",
       "Invalid _busy_timeout: 9223372036854775808: out of range for a 64-bit integer"},
      {"a.db?_timeout=-9223372036854775809",
       "Invalid _busy_timeout: -9223372036854775809: out of range for a 64-bit integer"},
      {"a.db?_defer_fk=bad&_cslike=maybe",
       "Invalid _case_sensitive_like: maybe, expecting boolean value of '0 1 false true no yes "
       "off on'"},
      {"a.db?_defer_fk=2",
       "Invalid _defer_foreign_keys: 2, expecting boolean value of '0 1 false true no yes off "
       "on'"},
      {"a.db?_foreign_keys=Y",
       "Invalid _foreign_keys: Y, expecting boolean value of '0 1 false true no yes off on'"},
      {"a.db?_ignore_check_constraints=-",
       "Invalid _ignore_check_constraints: -, expecting boolean value of '0 1 false true no yes "
       "off on'"},
      {"a.db?_journal_mode=fast",
       "Invalid _journal: fast, expecting value of 'DELETE TRUNCATE PERSIST MEMORY WAL OFF'"},
      {"a.db?_journal=%46ast",
       "Invalid _journal: Fast, expecting value of 'DELETE TRUNCATE PERSIST MEMORY WAL OFF'"},
      {"a.db?_locking=Shared",
       "Invalid _locking_mode: Shared, expecting value of 'NORMAL EXCLUSIVE"},
      {"a.db?_query_only=ro",
       "Invalid _query_only: ro, expecting boolean value of '0 1 false true no yes off on'"},
      {"a.db?_rt=fast",
       "Invalid _recursive_triggers: fast, expecting boolean value of '0 1 false true no yes off "
       "on'"},
      {"a.db?_secure_delete=slow",
       "Invalid _secure_delete: slow, expecting boolean value of '0 1 false true no yes off on "
       "fast'"},
      {"a.db?_sync=4",
       "Invalid _synchronous: 4, expecting value of '0 OFF 1 NORMAL 2 FULL 3 EXTRA'"},
      {"a.db?_writable_schema=on%20",
       "Invalid _writable_schema: on , expecting boolean value of '0 1 false true no yes off on'"},
  };
  for (const auto& [dsn, message] : cases) {
    // Called directly and not through read, which would count the expected refusal as a failure.
    auto options = readDataSourceName(dsn);
    // Ends the test at the first name that is wrongly accepted, because there is no error to read
    // from it on the next line.
    ASSERT_FALSE(options.ok()) << dsn;
    EXPECT_EQ(options.error().message(), message) << dsn;
  }
}

}  // namespace
}  // namespace db
