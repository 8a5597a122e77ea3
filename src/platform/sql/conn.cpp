// Statements on one SQLite connection: prepare, bind, step, read columns.
#include "platform/sql/conn.h"

#include <climits>
#include <utility>

namespace sql {
namespace {

using platform::Error;
using platform::Result;

// Binds one argument to parameter `index` (1-based). Returns SQLite's result code.
int bindOne(sqlite3_stmt* stmt, int index, const Value& value) {
  struct Binder {
    sqlite3_stmt* s;
    int i;
    int operator()(std::monostate) const { return sqlite3_bind_null(s, i); }
    int operator()(std::int64_t v) const { return sqlite3_bind_int64(s, i, v); }
    int operator()(double v) const { return sqlite3_bind_double(s, i, v); }
    int operator()(const std::string& v) const {
      // SQLITE_TRANSIENT makes SQLite copy the bytes, because the statement may be stepped after
      // args is gone, as with the cursor from Pool::query. Passing the length keeps embedded NULs.
      return sqlite3_bind_text64(s, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    int operator()(const Blob& v) const {
      return sqlite3_bind_blob64(s, i, v.data(), v.size(), SQLITE_TRANSIENT);
    }
  };
  return std::visit(Binder{stmt, index}, value);
}

// Binds `args` from position `next` on to the statement's parameters, as many as it has, and
// advances `next` past them.
platform::MaybeError bindFrom(sqlite3_stmt* stmt, const Args& args, std::size_t& next) {
  const int count = sqlite3_bind_parameter_count(stmt);
  // Stops when either side runs out. Leftover arguments wait for the next statement or the
  // caller's check; leftover parameters stay unbound, which SQLite reads as NULL.
  for (int index = 1; index <= count && next < args.size(); ++index, ++next) {
    if (int rc = bindOne(stmt, index, args[next]); rc != SQLITE_OK) {
      return Error(sqlite3_errstr(rc));
    }
  }
  return {};
}

// Prepares the first statement of `rest`, binds arguments to it from `nextArg` on (see
// bindFrom) and moves `rest` past it. The statement is null when `rest` held only white space
// or comments.
Result<Statement> prepareNext(sqlite3* handle, std::string_view& rest, const Args& args,
                              std::size_t& nextArg) {
  // The length parameter of sqlite3_prepare_v2 is an int, so the cast below would mangle a larger
  // size.
  if (rest.size() > static_cast<std::size_t>(INT_MAX)) return Error(sqlite3_errstr(SQLITE_TOOBIG));
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(handle, rest.data(), static_cast<int>(rest.size()), &raw, &tail);
  // Owned before the first return below, so a failed bind finalizes it too.
  Statement statement(raw);
  if (rc != SQLITE_OK) return Error(sqlite3_errmsg(handle));
  if (raw == nullptr) {  // no statement left in the text
    rest = {};
    return statement;
  }
  // tail points into the same text, so the difference is the length consumed: for "select 1;
  // select ?" the first call removes 9 bytes.
  rest.remove_prefix(static_cast<std::size_t>(tail - rest.data()));
  if (auto failed = bindFrom(raw, args, nextArg); !failed.ok()) return *failed;
  return statement;
}

Value columnValue(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT: {
      // The text is fetched before its size: sqlite3_column_text may convert the value, and
      // sqlite3_column_bytes then counts the converted bytes.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
    }
    case SQLITE_BLOB: {
      // The pointer is valid just until the statement moves on, hence the copy. An empty blob
      // comes as null with size 0 and gives an empty Blob.
      const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
      return Blob(bytes, bytes + sqlite3_column_bytes(stmt, i));
    }
    default:
      return std::monostate{};
  }
}

}  // namespace

Result<bool> Statement::step() {
  // A null statement counts as finished, so text holding just comments passes through exec without
  // special handling.
  if (!stmt_) return false;
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Error(sqlite3_errmsg(sqlite3_db_handle(stmt_.get())));
}

Row Statement::row() const {
  Row values;
  if (!stmt_) return values;
  const int count = sqlite3_column_count(stmt_.get());
  values.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) values.push_back(columnValue(stmt_.get(), i));
  return values;
}

Conn::Conn(sqlite3* handle, std::string beginStatement)
    : handle_(handle),
      beginStatement_(std::move(beginStatement)),
      openedAt_(std::chrono::steady_clock::now()) {}

Conn::~Conn() { sqlite3_close_v2(handle_); }

Result<ExecResult> Conn::exec(std::string_view sql, const Args& args) {
  // The count is cumulative for the connection, so the difference taken at the end sums the
  // changes of the statements run here.
  const sqlite3_int64 changesBefore = sqlite3_total_changes64(handle_);
  std::size_t nextArg = 0;
  while (!sql.empty()) {
    auto statement = prepareNext(handle_, sql, args, nextArg);
    if (!statement.ok()) return statement.error();
    for (;;) {
      auto row = statement->step();
      if (!row.ok()) return row.error();
      if (!*row) break;
    }
  }
  // Checked after the loop, since until then a later statement could still take the remaining
  // arguments; by this time the statements have run.
  if (nextArg < args.size()) return Error(sqlite3_errstr(SQLITE_RANGE));
  return ExecResult{sqlite3_last_insert_rowid(handle_),
                    sqlite3_total_changes64(handle_) - changesBefore};
}

Result<Statement> Conn::prepare(std::string_view sql, const Args& args) {
  std::size_t nextArg = 0;
  auto statement = prepareNext(handle_, sql, args, nextArg);
  if (!statement.ok()) return statement.error();
  if (nextArg < args.size()) return Error(sqlite3_errstr(SQLITE_RANGE));
  return statement;
}

Result<Row> Conn::queryRow(std::string_view sql, const Args& args) {
  auto statement = prepare(sql, args);
  if (!statement.ok()) return statement.error();
  auto row = statement->step();
  if (!row.ok()) return row.error();
  if (!*row) return Error("no rows in result set");
  return statement->row();
}

Result<Value> Conn::queryValue(std::string_view sql, const Args& args) {
  auto row = queryRow(sql, args);
  if (!row.ok()) return row.error();
  // front() on an empty vector is undefined, so an empty row gets a default Value first.
  if (row->empty()) row->emplace_back();
  return std::move(row->front());
}

// Extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
// 0xff is 5, SQLITE_BUSY. The code describes the latest call, so ask before running anything else
// on the connection.
bool Conn::lastFailureWasBusy() const { return (sqlite3_errcode(handle_) & 0xff) == SQLITE_BUSY; }

// SQLite turns autocommit off from BEGIN until COMMIT or ROLLBACK.
bool Conn::inTransaction() const { return sqlite3_get_autocommit(handle_) == 0; }

}  // namespace sql
