/*
 * Opens the database file and counts its tables, turning the first obstacle met into a sentence to
 * show; nullopt means that at least one table was found.
 */
#include "state_check.hpp"

#include <sqlite3.h>

#include "devlink/utf8_path.hpp"

namespace kiv_host {

std::optional<std::string> database_problem(const std::filesystem::path& database) {
  const std::string name = "the state database " + database.string();
  std::error_code ec;
  // This overload does not throw: a path that cannot be examined also counts as missing.
  if (!std::filesystem::exists(database, ec)) return name + " is missing";
  sqlite3* db = nullptr;
  // Opened for reading and writing (a pending write-ahead log is replayed),
  // never created, and no schema is written here.
  const int opened =
      sqlite3_open_v2(devlink::utf8_path(database).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  std::optional<std::string> problem;
  if (opened != SQLITE_OK) {
    problem = name + " cannot be opened: " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(opened));
  } else {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table'", -1,
                                &stmt, nullptr);
    // Opening does not yet read the content, so a file that is not a database is first noticed
    // when the schema is read.
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW) {
      problem = name + " is unreadable: " + sqlite3_errmsg(db);
    } else if (sqlite3_column_int64(stmt, 0) == 0) {
      problem = name + " is empty";
    }
    // Must precede the close, which refuses a connection with live statements; a null statement is
    // accepted.
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return problem;
}

}  // namespace kiv_host
