#pragma once
// The error codes of the host's state: the state directory, the identity key,
// the lock, the tokens and the database. Callers decide by the code; the text
// beside it is for people and is logged or shown unchanged (callers put their
// own prefix before it).

#include <iosfwd>
#include <string>
#include <system_error>

#include "devlink/result.hpp"

namespace kiv_host {

enum class state_errc {
  // The state directory cannot be used: an empty path, one that cannot be
  // made, not a directory, or owned by another user or writable by others.
  state_dir_unusable = 1,
  identity_unsafe,       // identity.key is owned by another user or writable by others
  identity_corrupt,      // identity.key cannot be read as a key (empty, garbage, unreadable)
  identity_not_created,  // a new identity key could not be made or stored
  // The database is not fit to serve from: missing or empty while the
  // identity exists, not openable, not a database, a table or column gone, or
  // written by a newer host.
  database_unusable,
  database_busy,    // another process held the database past the wait for its lock
  database_failed,  // any other failure of the database (I/O, a statement refused, ...)
  state_in_use,     // host.lock is held by another running host
  lock_failed,      // host.lock could not be opened or locked for another reason
  token_unknown,    // the presented token was never issued
  random_failed,    // the random generator failed
};

const std::error_category& state_category();

inline std::error_code make_error_code(state_errc e) {
  return {static_cast<int>(e), state_category()};
}

// The failure of a state operation: its code and its exact text.
struct StateError {
  std::error_code code;
  std::string text;

  bool is(state_errc e) const { return code == make_error_code(e); }
};

// What the state's calls return: a value, or what went wrong.
template <class T>
using StateResult = devlink::Result<T, StateError>;

inline StateError state_error(state_errc e, std::string text) {
  return StateError{make_error_code(e), std::move(text)};
}

// A failure to return from a state call: `return state_fail(code, text);`.
inline devlink::Failure<StateError> state_fail(state_errc e, std::string text) {
  return devlink::fail(state_error(e, std::move(text)));
}

// Writes the text (for logs and test diagnostics).
std::ostream& operator<<(std::ostream& out, const StateError& error);

}  // namespace kiv_host

template <>
struct std::is_error_code_enum<kiv_host::state_errc> : std::true_type {};
