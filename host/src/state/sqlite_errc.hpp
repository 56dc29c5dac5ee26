#pragma once
// How a failed SQLite call maps onto the state's codes.

#include <sqlite3.h>

#include "state/state_errc.hpp"

namespace kiv_host {

// database_busy when another connection held a lock past the wait (or this
// one's transaction conflicts with it), else `otherwise`. `rc` may be an
// extended result code.
inline state_errc sqlite_errc(int rc, state_errc otherwise) {
  const int primary = rc & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? state_errc::database_busy : otherwise;
}

}  // namespace kiv_host
