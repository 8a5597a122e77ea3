// Fuzzes the data source name reader. Whatever the name holds, the setting statements come
// only from fixed values (no text of the name reaches SQL), the three settings that always
// run are there, the begin statement is one of three, the file name follows the "?" rule,
// and a failure carries one of the reader's message forms.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/dsn.h"
#include "fuzz_input.h"

namespace {

using fuzz::require;

// "PRAGMA <lower-case name> = <capitals or digits>;"
bool fixedSettingStatement(std::string_view statement) {
  constexpr std::string_view kHead = "PRAGMA ";
  if (!statement.starts_with(kHead) || !statement.ends_with(";")) return false;
  std::string_view body = statement.substr(kHead.size(), statement.size() - kHead.size() - 1);
  std::size_t equals = body.find(" = ");
  if (equals == std::string_view::npos || equals == 0) return false;
  std::string_view name = body.substr(0, equals);
  std::string_view value = body.substr(equals + 3);
  return name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string_view::npos &&
         !value.empty() &&
         value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") == std::string_view::npos;
}

bool hasSetting(const db::ConnectionOptions& options, std::string_view pragma) {
  std::string head = "PRAGMA " + std::string(pragma) + " = ";
  for (const auto& statement : options.settingStatements) {
    if (statement.starts_with(head)) return true;
  }
  return false;
}

std::string expectedFileName(std::string_view dsn) {
  std::size_t question = dsn.find('?');
  if (question == std::string_view::npos || question == 0 || dsn.starts_with("file:")) {
    return std::string(dsn);
  }
  return std::string(dsn.substr(0, question));
}

void checkOptions(std::string_view dsn, const db::ConnectionOptions& options) {
  require(options.fileName == expectedFileName(dsn), "the file name breaks the '?' rule");
  for (const auto& statement : options.settingStatements) {
    require(fixedSettingStatement(statement), "a setting statement not of the fixed form");
  }
  for (std::string_view always : {"journal_mode", "locking_mode", "synchronous"}) {
    require(hasSetting(options, always), "a setting that always runs is missing");
  }
  const std::string& begin = options.beginStatement;
  require(begin == "BEGIN" || begin == "BEGIN IMMEDIATE" || begin == "BEGIN EXCLUSIVE",
          "an unexpected begin statement");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view dsn(reinterpret_cast<const char*>(data), size);
  auto options = db::readDataSourceName(dsn);
  if (options.ok()) {
    checkOptions(dsn, *options);
  } else {
    const std::string& text = options.error().message();
    require(text.starts_with("invalid URL escape \"") || text.starts_with("Invalid _"),
            "a failure text of no known form");
  }
  return 0;
}
