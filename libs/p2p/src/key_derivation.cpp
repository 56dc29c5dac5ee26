#include "key_derivation.hpp"

#include <gnutls/crypto.h>

namespace devlink::p2p::detail {

DerivedSecret derive_secret(const SecretKey& key, std::string_view label) {
  DerivedSecret out{};
  // The PEM form is the key's one canonical encoding here (SecretKey always
  // re-exports it), so it serves as the HMAC key.
  const std::string& material = key.pem();
  gnutls_hmac_fast(GNUTLS_MAC_SHA256, material.data(), material.size(), label.data(), label.size(),
                   out.data());
  return out;
}

}  // namespace devlink::p2p::detail
