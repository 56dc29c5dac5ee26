#pragma once
// Stateless reset: the token of every connection id this endpoint issues
// comes from one secret derived from the identity key, so after a restart
// (same key, same port) the endpoint can end a peer's connection it no longer
// knows at once, instead of leaving the peer to its idle timeout.

#include <chrono>
#include <cstdint>
#include <span>

#include <ngtcp2/ngtcp2.h>

#include "key_derivation.hpp"

namespace devlink::p2p::detail {

// The reset token of `cid` under `secret` (DerivedSecret bytes): writes
// NGTCP2_STATELESS_RESET_TOKENLEN bytes to `token`. 0, or -1 on failure.
int reset_token(const std::uint8_t* secret, const ngtcp2_cid& cid, std::uint8_t* token);

// Answers short-header packets for unknown connection ids with a reset.
class StatelessReset {
 public:
  explicit StatelessReset(const DerivedSecret& secret) : secret_(secret) {}
  const std::uint8_t* secret() const { return secret_.data(); }

  // Writes the reset for a `trigger_size`-byte packet to `dcid` into `out`
  // and returns its size, or 0 when none may be sent: the packet is too small
  // to answer with a smaller reset (a reset never grows, so two endpoints
  // cannot loop), or the rate budget is spent.
  std::size_t answer(std::size_t trigger_size, const ngtcp2_cid& dcid, std::span<std::uint8_t> out,
                     std::chrono::steady_clock::time_point now);

  static constexpr std::size_t kMaxSize = 43;

 private:
  DerivedSecret secret_;
  // Token bucket: BURST resets at once, then one per REFILL.
  static constexpr int kBurst = 16;
  static constexpr std::chrono::milliseconds kRefill{10};
  int budget_ = kBurst;
  std::chrono::steady_clock::time_point refilled_{};
};

}  // namespace devlink::p2p::detail
