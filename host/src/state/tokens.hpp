#pragma once
// Pairing tokens: 32 bytes from GnuTLS's key-grade random generator, written
// as unpadded base64url (43 characters). Only their SHA-256 hashes are kept;
// a presented token is hashed and compared with every issued hash in constant
// time (no early exit, neither inside a hash nor across the list).

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "devlink/result.hpp"
#include "state/state_store.hpp"

namespace kiv_host {

// A fresh token, or the random generator's failure.
devlink::Result<std::string, std::string> generate_token();

TokenHash hash_token(std::string_view token);

// True when the two hashes are equal; its time does not depend on where they differ.
bool hashes_equal(const TokenHash& a, const TokenHash& b);

// The issued tokens as the serving host knows them: loaded at start, and
// re-read from the database when a token is not found and the database has
// changed since (so tokens issued by a later pair-code are accepted without a
// restart, and a flood of wrong tokens costs one cheap version check each).
class TokenRegistry {
 public:
  explicit TokenRegistry(StateStore& store) : store_(store) {}

  // Loads the hashes; fails when the database cannot be read.
  devlink::Result<bool, std::string> load();

  // The token's hash when it was issued; may touch the database (blocking).
  std::optional<TokenHash> check(std::string_view token);

  // Only the in-memory list: never blocks on the database.
  bool known(const TokenHash& hash) const;

 private:
  StateStore& store_;
  mutable std::shared_mutex mutex_;
  std::vector<TokenHash> hashes_;
  std::int64_t version_ = -1;
};

}  // namespace kiv_host
