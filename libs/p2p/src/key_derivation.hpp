#pragma once
// Secrets an endpoint derives from its identity key, so that an endpoint
// restarted with the same key computes the same values (stateless reset
// tokens, address-validation tokens) without storing anything else.

#include <array>
#include <cstdint>
#include <string_view>

#include "devlink/p2p/secret_key.hpp"

namespace devlink::p2p::detail {

using DerivedSecret = std::array<std::uint8_t, 32>;

// HMAC-SHA256 keyed with the identity key over `label`; distinct labels give
// independent secrets.
DerivedSecret derive_secret(const SecretKey& key, std::string_view label);

}  // namespace devlink::p2p::detail
