/*
 * Judges a state database through a read-only connection before the host uses it. database_problem
 * decides whether the file may be absent, opens it by URI and passes the connection to
 * check_schema, which tests the schema version and then the tables and columns against kTables.
 * Error texts are built in layers: check_schema supplies the words that follow "is", and
 * database_problem puts the file's name before them and the recovery advice after.
 */
#include "state/state_check.hpp"

#include <sqlite3.h>

#include <array>
#include <set>
#include <string_view>

#include "devlink/utf8_path.hpp"
#include "state/sqlite_errc.hpp"

namespace kiv_host {

namespace {

struct Table {
  std::string_view name;
  std::initializer_list<std::string_view> columns;
};

// Every table and column the host reads or writes (state_store.cpp makes
// them; its tests check the two agree).
const std::array<Table, 4> kTables = {{
    {"tokens", {"hash", "issued_ms"}},
    {"devices", {"name", "token_hash", "paired_ms"}},
    {"history", {"id", "endpoint", "msg_id", "ts_ms", "dir", "sender", "body", "json"}},
    {"spool", {"id", "device", "msg_id", "ts_ms", "sender", "kind", "body", "json"}},
}};

// A read of the schema that failed: busy when another connection held the
// database past the wait, else the database is not one the host can use.
StateError unreadable(sqlite3* db) {
  // Code and message come from the connection's latest error, so no call that replaces it may run
  // between the failure and this one.
  return state_error(sqlite_errc(sqlite3_errcode(db), state_errc::database_unusable),
                     std::string("unreadable: ") + sqlite3_errmsg(db));
}

// The names a query's first column yields.
StateResult<std::set<std::string>> names(sqlite3* db, const char* sql, std::string_view arg = {}) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (rc == SQLITE_OK && !arg.empty()) {
    // SQLITE_STATIC makes SQLite use the caller's bytes without a copy, so `arg` must stay alive
    // until the statement is finalized.
    rc = sqlite3_bind_text(stmt, 1, arg.data(), static_cast<int>(arg.size()), SQLITE_STATIC);
  }
  std::set<std::string> out;
  // A failed prepare or bind skips the loop with its code still in `rc`, and a complete run leaves
  // SQLITE_DONE there, so the one test after the loop covers every stage.
  while (rc == SQLITE_OK || rc == SQLITE_ROW) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      if (text) out.emplace(text);
    }
  }
  std::optional<StateError> error;
  if (rc != SQLITE_DONE) error = unreadable(db);
  sqlite3_finalize(stmt);
  if (error) return devlink::fail(std::move(*error));
  return out;
}

// The database as a URI SQLite opens read-only. Without a write-ahead log
// beside it the file holds every commit, and `immutable` reads it without
// making the -wal and -shm files a plain reader would leave behind. With one
// (a host serving, or one that was killed) the log is read through its index.
std::string read_only_uri(const std::filesystem::path& database) {
  std::error_code ec;
  auto with = [&](const char* suffix) {
    auto p = database;
    p += suffix;
    return std::filesystem::exists(p, ec);
  };
  const bool log_in_use = with("-wal") && with("-shm");
  std::string path = devlink::utf8_path(std::filesystem::absolute(database, ec));
  std::string uri = "file:";
#ifdef _WIN32
  uri += '/';  // file:/C:/...
#endif
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Bytes outside the plain set are percent-encoded, so a '?' or '#' in a directory name is not
  // taken for URI syntax and cannot cut the path short. A space (0x20) becomes %20, and a two-byte
  // UTF-8 letter such as C3 A9 becomes %C3%A9.
  for (const char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\\') {
      uri += '/';
    } else if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
               c == '/' || c == '-' || c == '.' || c == '_' || c == '~' || c == ':') {
      uri += c;
    } else {
      uri += '%';
      uri += kHex[b >> 4];
      uri += kHex[b & 0xF];
    }
  }
  uri += log_in_use ? "?mode=ro" : "?mode=ro&immutable=1";
  return uri;
}

}  // namespace

StateResult<Schema> check_schema(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  const sqlite3_int64 version = rc == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : 0;
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW) return devlink::fail(unreadable(db));
  // Only a higher version is refused here; a lower one goes on and is judged by its tables and
  // columns.
  if (version > kSchemaVersion) {
    return state_fail(state_errc::database_unusable,
                      "written by a newer host (schema " + std::to_string(version) +
                          "; this host knows " + std::to_string(kSchemaVersion) + ")");
  }
  auto tables = names(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
  if (!tables) return devlink::fail(std::move(tables).error());
  // A database without tables is a success of its own kind, since only the caller knows whether an
  // empty one is acceptable. A single table is enough to make the whole of kTables required.
  if (tables->empty()) return Schema::Empty;
  // Gaps are collected so that one message names them all: without devices.paired_ms and the
  // history table it reads "missing column devices.paired_ms, table history". Tables and columns
  // that kTables does not list are ignored.
  std::string missing;
  auto note = [&](const std::string& what) { missing += (missing.empty() ? "" : ", ") + what; };
  for (const Table& table : kTables) {
    const std::string name(table.name);
    if (!tables->contains(name)) {
      note("table " + name);
      continue;
    }
    auto columns = names(db, "SELECT name FROM pragma_table_info(?1)", table.name);
    if (!columns) return devlink::fail(std::move(columns).error());
    for (const std::string_view column : table.columns) {
      if (!columns->contains(std::string(column)))
        note("column " + name + "." + std::string(column));
    }
  }
  if (!missing.empty())
    return state_fail(state_errc::database_unusable, "damaged (missing " + missing + ")");
  return Schema::Whole;
}

// No value means the start may go on. A missing or empty database passes only while there is no
// identity key; one that cannot be read, is too new or lacks a part is refused either way.
std::optional<StateError> database_problem(const std::filesystem::path& database,
                                           bool identity_exists) {
  const std::string name = "the state database " + database.string();
  const std::string empty_state =
      " while the identity key exists; the host does not start with an empty state (every "
      "paired phone would be refused): restore host.db, or remove identity.key and host.db to "
      "start afresh and pair every phone again";
  const std::string recover =
      "; the host does not repair it into an empty state (every paired phone would be "
      "refused): restore host.db, or remove identity.key and host.db to start afresh and pair "
      "every phone again";
  std::error_code ec;
  if (!std::filesystem::exists(database, ec)) {
    if (!identity_exists) return std::nullopt;
    return state_error(state_errc::database_unusable, name + " is missing" + empty_state);
  }
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(read_only_uri(database).c_str(), &db,
                                     SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  std::optional<StateError> problem;
  if (opened != SQLITE_OK) {
    // A failed open can still hand back a connection, which then has the more precise message;
    // without one the result code is put into words. The close below runs in both cases and
    // accepts null.
    problem = state_error(state_errc::database_unusable,
                          name + " cannot be opened: " +
                              (db ? sqlite3_errmsg(db) : sqlite3_errstr(opened)) + recover);
  } else if (auto schema = check_schema(db); !schema) {
    // The code from check_schema is kept, so a database that is merely busy is not reported as
    // unusable.
    problem = StateError{schema.error().code, name + " is " + schema.error().text + recover};
  } else if (*schema == Schema::Empty && identity_exists) {
    problem = state_error(state_errc::database_unusable, name + " is empty" + empty_state);
  }
  sqlite3_close(db);
  return problem;
}

}  // namespace kiv_host
