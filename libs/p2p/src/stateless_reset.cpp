#include "stateless_reset.hpp"

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>

#include <gnutls/crypto.h>

namespace devlink::p2p::detail {

int reset_token(const std::uint8_t* secret, const ngtcp2_cid& cid, std::uint8_t* token) {
  return ngtcp2_crypto_generate_stateless_reset_token(token, secret, sizeof(DerivedSecret), &cid);
}

std::size_t StatelessReset::answer(std::size_t trigger_size, const ngtcp2_cid& dcid,
                                   std::span<std::uint8_t> out,
                                   std::chrono::steady_clock::time_point now) {
  // One byte shorter than the trigger up to kMaxSize (about a short-header
  // packet with a connection id and a minimal payload), and at least the
  // unpredictable bytes (the first one carrying the header bits) and the token.
  constexpr std::size_t kMinSize =
      NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
  if (trigger_size <= kMinSize) return 0;
  const std::size_t size = std::min(trigger_size - 1, kMaxSize);
  if (out.size() < size) return 0;
  if (budget_ < kBurst) {
    auto gained = (now - refilled_) / kRefill;
    if (gained > 0) {
      budget_ = static_cast<int>(std::min<decltype(gained)>(kBurst, budget_ + gained));
      refilled_ = now;
    }
  } else {
    refilled_ = now;
  }
  if (budget_ == 0) return 0;
  std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (reset_token(secret_.data(), dcid, token) != 0) return 0;
  std::uint8_t random[kMaxSize];
  const std::size_t random_size = size - NGTCP2_STATELESS_RESET_TOKENLEN;
  gnutls_rnd(GNUTLS_RND_NONCE, random, random_size);
  auto n = ngtcp2_pkt_write_stateless_reset(out.data(), size, token, random, random_size);
  if (n <= 0) return 0;
  --budget_;
  return static_cast<std::size_t>(n);
}

}  // namespace devlink::p2p::detail
