#pragma once
// Address validation with Retry. Past a number of handshakes in progress, a
// new Initial gets a Retry carrying a token (sealed with a secret derived
// from the identity key) instead of connection state; only an Initial that
// returns a valid token from the same address may then start a handshake.
// Forged Initials from addresses that never answer thus cost nothing.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include <ngtcp2/ngtcp2.h>

#include "key_derivation.hpp"
#include "socket.hpp"

namespace devlink::p2p::detail {

class AddressValidation {
 public:
  explicit AddressValidation(const DerivedSecret& secret) : secret_(secret) {}

  // Writes a Retry answering the Initial `header` from `remote` into `out`;
  // its size, or 0 when none could be made.
  std::size_t retry(const ngtcp2_pkt_hd& header, const SocketAddress& remote,
                    std::span<std::uint8_t> out) const;

  // Whether `header` carries a Retry token at all (any other token is ignored).
  static bool has_retry_token(const ngtcp2_pkt_hd& header);
  // The original destination connection id sealed in the header's Retry
  // token, when the token is genuine, fresh and was issued to `remote`.
  std::optional<ngtcp2_cid> verify(const ngtcp2_pkt_hd& header, const SocketAddress& remote) const;

  // A client answers a Retry within one round trip; a token older than this
  // is refused.
  static constexpr std::chrono::seconds kTokenLifetime{10};

 private:
  DerivedSecret secret_;
};

}  // namespace devlink::p2p::detail
