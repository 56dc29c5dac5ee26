#pragma once
// A test's own connection to a state database, beside the store's: to damage
// the database under a store, or to hold its write lock while the store
// tries to write.

#include <sqlite3.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "devlink/utf8_path.hpp"

namespace kiv_host_test {

class SqlConnection {
 public:
  explicit SqlConnection(const std::filesystem::path& db) {
    EXPECT_EQ(sqlite3_open(devlink::utf8_path(db).c_str(), &raw_), SQLITE_OK) << db;
  }
  ~SqlConnection() { sqlite3_close(raw_); }
  SqlConnection(const SqlConnection&) = delete;
  SqlConnection& operator=(const SqlConnection&) = delete;

  // Runs `sql`; a failure fails the test. A transaction it begins stays open
  // until the connection closes.
  void exec(const std::string& sql) {
    char* msg = nullptr;
    const int rc = sqlite3_exec(raw_, sql.c_str(), nullptr, nullptr, &msg);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (msg ? msg : sqlite3_errstr(rc));
    sqlite3_free(msg);
  }

 private:
  sqlite3* raw_ = nullptr;
};

// Runs `sql` through a connection of its own, closed again (so the
// write-ahead log is folded in and removed, as after a host).
inline void exec_sql(const std::filesystem::path& db, const std::string& sql) {
  SqlConnection(db).exec(sql);
}

}  // namespace kiv_host_test
