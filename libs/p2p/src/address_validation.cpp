#include "address_validation.hpp"

#include <ngtcp2/ngtcp2_crypto.h>

#include <gnutls/crypto.h>

#include "clock.hpp"
#include "limits.hpp"

namespace devlink::p2p::detail {

std::size_t AddressValidation::retry(const ngtcp2_pkt_hd& header, const SocketAddress& remote,
                                     std::span<std::uint8_t> out) const {
  // The client's next Initial goes to this id, and the token binds it.
  ngtcp2_cid retry_scid{};
  retry_scid.datalen = Limits::kServerCidLen;
  gnutls_rnd(GNUTLS_RND_NONCE, retry_scid.data, retry_scid.datalen);
  std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  auto token_size = ngtcp2_crypto_generate_retry_token(
      token, secret_.data(), secret_.size(), header.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()),
      static_cast<ngtcp2_socklen>(remote.size()), &retry_scid, &header.dcid, now_ns());
  if (token_size < 0) return 0;
  auto n =
      ngtcp2_crypto_write_retry(out.data(), out.size(), header.version, &header.scid, &retry_scid,
                                &header.dcid, token, static_cast<std::size_t>(token_size));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool AddressValidation::has_retry_token(const ngtcp2_pkt_hd& header) {
  return header.tokenlen > 0 && header.token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
}

std::optional<ngtcp2_cid> AddressValidation::verify(const ngtcp2_pkt_hd& header,
                                                    const SocketAddress& remote) const {
  ngtcp2_cid original{};
  const auto lifetime = std::chrono::duration_cast<std::chrono::nanoseconds>(kTokenLifetime);
  int rv = ngtcp2_crypto_verify_retry_token(
      &original, header.token, header.tokenlen, secret_.data(), secret_.size(), header.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()),
      static_cast<ngtcp2_socklen>(remote.size()), &header.dcid,
      static_cast<ngtcp2_duration>(lifetime.count()), now_ns());
  if (rv != 0) return std::nullopt;
  return original;
}

}  // namespace devlink::p2p::detail
