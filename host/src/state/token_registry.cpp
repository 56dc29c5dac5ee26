/*
 * Answers whether a presented token was issued from a cached list of hashes, which is re-read from
 * the store only when a lookup misses and the store's data version has moved. The lock covers just
 * the cached list and its version, so no store call runs while it is held.
 */
#include "state/token_registry.hpp"

#include <mutex>

namespace kiv_host {

StateResult<bool> TokenRegistry::load() {
  // Read the version first: a token committed between the two reads is then
  // seen by the next miss rather than lost.
  auto version = store_.data_version();
  if (!version) return devlink::fail(std::move(version).error());
  auto hashes = store_.token_hashes();
  if (!hashes) return devlink::fail(std::move(hashes).error());
  // Both reads have succeeded before anything is replaced, so a failed reload leaves the old list
  // and version in place.
  std::unique_lock lock(mutex_);
  hashes_ = std::move(hashes).value();
  version_ = *version;
  return true;
}

bool TokenRegistry::known(const TokenHash& hash) const {
  std::shared_lock lock(mutex_);
  bool found = false;
  for (const auto& h : hashes_) found |= hashes_equal(h, hash);
  return found;
}

StateResult<TokenHash> TokenRegistry::check(std::string_view token) {
  const TokenHash hash = hash_token(token);
  if (known(hash)) return hash;
  auto unknown = [] { return state_fail(state_errc::token_unknown, "unknown token"); };
  auto version = store_.data_version();
  if (!version) return devlink::fail(std::move(version).error());
  {
    std::shared_lock lock(mutex_);
    if (*version == version_) return unknown();
  }
  if (auto loaded = load(); !loaded) return devlink::fail(std::move(loaded).error());
  if (known(hash)) return hash;
  return unknown();
}

}  // namespace kiv_host
