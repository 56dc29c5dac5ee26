/*
 * Makes pairing tokens and turns them into the hashes that are stored and compared. Hashing takes
 * the encoded text, not the raw random bytes, so a presented token needs no decoding before it is
 * looked up.
 */
#include "state/tokens.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

namespace kiv_host {

namespace {

std::string base64url(const std::uint8_t* data, std::size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The unpadded length, rounded up: 32 bytes give (128 + 2) / 3 = 43 characters.
  out.reserve((n * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v =
        (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  // One leftover byte gives two characters and two give three, with the unused low bits zero. 32
  // bytes are ten full groups (40 characters) and two bytes over (3 more).
  if (const std::size_t rest = n - i; rest > 0) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

}  // namespace

StateResult<std::string> generate_token() {
  std::array<std::uint8_t, 32> raw{};
  if (const int rc = gnutls_rnd(GNUTLS_RND_KEY, raw.data(), raw.size()); rc != 0) {
    return state_fail(state_errc::random_failed,
                      std::string("random generator: ") + gnutls_strerror(rc));
  }
  std::string token = base64url(raw.data(), raw.size());
  // A plain memset of a buffer that is not read again may be optimised away; gnutls_memset is not.
  gnutls_memset(raw.data(), 0, raw.size());
  return token;
}

TokenHash hash_token(std::string_view token) {
  TokenHash out{};
  // SHA-256 cannot fail for in-memory input with a built-in algorithm.
  gnutls_hash_fast(GNUTLS_DIG_SHA256, token.data(), token.size(), out.data());
  return out;
}

bool hashes_equal(const TokenHash& a, const TokenHash& b) {
  return gnutls_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kiv_host
