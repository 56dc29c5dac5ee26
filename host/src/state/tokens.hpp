#pragma once
// Pairing tokens: 32 bytes from GnuTLS's key-grade random generator, written
// as unpadded base64url (43 characters). Only their SHA-256 hashes are kept;
// a presented token is hashed and compared with every issued hash in constant
// time (no early exit, neither inside a hash nor across the list).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "state/state_errc.hpp"

namespace kiv_host {

// A token's SHA-256 hash, the only form in which tokens are kept.
using TokenHash = std::array<std::uint8_t, 32>;

// A fresh token, or the random generator's failure (random_failed).
StateResult<std::string> generate_token();

TokenHash hash_token(std::string_view token);

// True when the two hashes are equal; its time does not depend on where they differ.
bool hashes_equal(const TokenHash& a, const TokenHash& b);

}  // namespace kiv_host
