// Values that travel between callers and SQLite: statement arguments, column values, rows.
//
// A Value is one of SQLite's five storage classes: NULL (std::monostate), INTEGER, REAL, TEXT
// or BLOB. All types here are plain values, safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace sql {

using Blob = std::vector<std::uint8_t>;
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;
using Row = std::vector<Value>;   // one value per result column, in column order
using Args = std::vector<Value>;  // bound to a statement's parameters in order

// What a statement that returns no rows did.
struct ExecResult {
  std::int64_t lastInsertId = 0;  // row id of the connection's most recent successful INSERT
  std::int64_t rowsAffected = 0;  // rows changed by the statement(s)
};

}  // namespace sql
