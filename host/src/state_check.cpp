#include "state_check.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kiv_host {

std::optional<std::string> unsafe_ownership(const std::filesystem::path& path,
                                            std::string_view what) {
  const std::string name = std::string(what) + " " + path.string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return "cannot inspect the " + name + ": " + std::strerror(errno);
  if (st.st_uid != ::geteuid()) {
    return "the " + name + " is owned by another user (uid " + std::to_string(st.st_uid) +
           "); it must belong to the user running the host";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "the " + name + " is writable by group or others (mode " + mode +
           "); fix it with: chmod go-w " + path.string();
  }
  return std::nullopt;
}

std::optional<std::string> database_problem(const std::filesystem::path& database) {
  const std::string name = "the state database " + database.string();
  std::error_code ec;
  if (!std::filesystem::exists(database, ec)) return name + " is missing";
  sqlite3* db = nullptr;
  // Opened for reading and writing (a pending write-ahead log is replayed),
  // never created, and no schema is written here.
  const int opened = sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  std::optional<std::string> problem;
  if (opened != SQLITE_OK) {
    problem = name + " cannot be opened: " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(opened));
  } else {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table'", -1,
                                &stmt, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW) {
      problem = name + " is unreadable: " + sqlite3_errmsg(db);
    } else if (sqlite3_column_int64(stmt, 0) == 0) {
      problem = name + " is empty";
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return problem;
}

}  // namespace kiv_host
