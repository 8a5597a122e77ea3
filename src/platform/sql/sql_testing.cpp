// Test helpers: temporary directories, directory listings, file reads, plain connections, statement
// tracing.
#include "platform/sql/sql_testing.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

namespace sql::testing {
namespace {

std::mutex traceMu;  // guards traced
// Null while no StatementTrace lives; onTrace then drops what it receives.
std::vector<std::string>* traced = nullptr;

// SQLite calls this as a statement starts, with the SQL text as the last argument. The text is
// copied because SQLite owns the pointer. The null test is needed since a connection can outlive
// the trace that hooked it.
int onTrace(unsigned, void*, void*, void* sqlText) {
  std::lock_guard lock(traceMu);
  if (traced != nullptr) traced->emplace_back(static_cast<const char*>(sqlText));
  return 0;
}

// Runs as a new connection opens; any result but SQLITE_OK would make that open fail.
int traceNewConnection(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, onTrace, nullptr);
  return SQLITE_OK;
}

// The form sqlite3_auto_extension takes its entry point in.
auto traceEntryPoint() { return reinterpret_cast<void (*)(void)>(&traceNewConnection); }

}  // namespace

std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  // A file that is empty or did not open inserts nothing, which leaves the result empty.
  bytes << in.rdbuf();
  return bytes.str();
}

StatementTrace::StatementTrace() {
  {
    std::lock_guard lock(traceMu);
    traced = new std::vector<std::string>;
  }
  // Registered once the list exists, so a new connection's first statement is not lost.
  sqlite3_auto_extension(traceEntryPoint());
}

StatementTrace::~StatementTrace() {
  // Ends the hooking of new connections; those already hooked still call onTrace, which finds null
  // after the delete below.
  sqlite3_cancel_auto_extension(traceEntryPoint());
  std::lock_guard lock(traceMu);
  delete std::exchange(traced, nullptr);
}

std::vector<std::string> StatementTrace::statements() const {
  std::lock_guard lock(traceMu);
  return *traced;
}

void StatementTrace::clear() {
  std::lock_guard lock(traceMu);
  traced->clear();
}

RawDb openRaw(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errstr(rc);
  // EXPECT_EQ does not stop the test, and a failed open usually still yields a handle, which RawDb
  // then closes.
  return RawDb(db);
}

void execRaw(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (message ? message : "");
  sqlite3_free(message);
}

}  // namespace sql::testing
