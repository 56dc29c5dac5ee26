#pragma once
// The issued pairing tokens (state/tokens.hpp) as the serving host knows
// them, kept in memory and refreshed from the state database.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "state/state_store.hpp"
#include "state/tokens.hpp"

namespace kiv_host {

// The issued tokens as the serving host knows them: loaded at start, and
// re-read from the database when a token is not found and the database has
// changed since (so tokens issued by a later pair-code are accepted without a
// restart, and a flood of wrong tokens costs one cheap version check each).
class TokenRegistry {
 public:
  explicit TokenRegistry(StateStore& store) : store_(store) {}

  // Loads the hashes; fails when the database cannot be read.
  StateResult<bool> load();

  // The token's hash when it was issued, else token_unknown; may touch the
  // database (blocking), whose failure is returned as it is: the token may
  // have been issued, so it is not called unknown.
  StateResult<TokenHash> check(std::string_view token);

  // Only the in-memory list: never blocks on the database.
  bool known(const TokenHash& hash) const;

 private:
  StateStore& store_;
  mutable std::shared_mutex mutex_;
  std::vector<TokenHash> hashes_;
  std::int64_t version_ = -1;
};

}  // namespace kiv_host
