// The tag store's schema step and seeding transaction.
#include "db/db.h"

#include <cstdint>

#include "db/connect.h"

namespace db {

namespace {
// SQLite keeps the text from the table name on as written, so a change in the white space here
// changes the stored schema of new databases.
constexpr char kSchema[] =
    "create table if not exists tags (\n"
    "\t\tid integer primary key,\n"
    "\t\ttag text\n"
    "\t)";
}  // namespace

Database::Database(std::string dataSourceName)
    : sql::Pool([name = std::move(dataSourceName)] { return openConnection(name); }) {}

platform::MaybeError Database::MakeDB() {
  if (auto created = exec(kSchema); !created.ok()) return created.error();
  auto count = queryValue("select count(*) from tags");
  if (!count.ok()) return count.error();
  const auto* rows = std::get_if<std::int64_t>(&*count);
  // A table with rows is left as it is; a count that is not an integer also ends here without an
  // error.
  if (rows == nullptr || *rows != 0) return {};
  return populate();
}

platform::MaybeError Database::populate() {
  auto tx = begin();
  if (!tx.ok()) return tx.error();
  return tx->commit();
}

platform::Result<std::shared_ptr<Database>> New(std::string path) {
  return std::make_shared<Database>(std::move(path));
}

}  // namespace db
