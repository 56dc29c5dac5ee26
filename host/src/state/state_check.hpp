#pragma once
// Checks of the state directory's database before the host trusts it: its
// tables and columns against what the host needs, read without changing a
// byte of the state directory.

#include <filesystem>
#include <optional>
#include <string>

#include "state/state_errc.hpp"

struct sqlite3;

namespace kiv_host {

// The schema version the host writes (PRAGMA user_version). A database
// without one (0) is accepted when it holds every table and column.
inline constexpr int kSchemaVersion = 1;

// What the tables of an open database hold against what the host needs.
enum class Schema {
  Empty,  // no table at all: a database yet to be made
  Whole,  // every table and column the host needs, a version it knows
};

// Reads the schema of `db`. Fails with database_unusable (database_busy when
// another connection held it past the wait) and a text that names what is
// missing (tables, columns), the newer version it was written with, or why it
// could not be read.
StateResult<Schema> check_schema(sqlite3* db);

// Why the existing state database cannot be used as it is, read-only and
// changing nothing in the directory (no lock, journal or index file made):
//  - missing or empty (no tables): a problem only when `identity_exists`, for
//    then it means lost pairings rather than a first start;
//  - not openable, unreadable (not a database), damaged (a table or column
//    gone) or written by a newer host: always.
// The problem (database_unusable, or database_busy) says what is wrong and
// how to recover; nothing when usable.
std::optional<StateError> database_problem(const std::filesystem::path& database,
                                           bool identity_exists);

}  // namespace kiv_host
