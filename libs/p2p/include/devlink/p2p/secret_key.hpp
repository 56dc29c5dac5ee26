#pragma once
// An endpoint's Ed25519 secret key. The key file is PEM, PKCS#8
// ("-----BEGIN PRIVATE KEY-----"), the form `openssl genpkey -algorithm ed25519`
// writes; save() creates it with mode 0600.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "devlink/p2p/endpoint_id.hpp"
#include "devlink/p2p/service.hpp"

namespace devlink::p2p {

namespace detail {
struct CertificateSlot;
}

class SecretKey {
 public:
  // A fresh key from GnuTLS's random generator.
  static P2pResult<SecretKey> generate();
  // Accepts only an Ed25519 key in PEM PKCS#8 form.
  static P2pResult<SecretKey> from_pem(std::string_view pem);
  static P2pResult<SecretKey> load(const std::filesystem::path& path);

  // Writes the PEM text to `path` (through a temporary file in the same folder
  // and a rename, so a reader never sees half a key); the file has mode 0600.
  P2pResult<bool> save(const std::filesystem::path& path) const;

  const std::string& pem() const { return pem_; }
  const EndpointId& public_id() const { return id_; }

  // Where the endpoint layer keeps the self-signed certificate it makes for
  // this key at the first bind; every copy of the key shares it, so an
  // endpoint bound again with the same key (a phone keeping its identity)
  // signs no new certificate. Opaque outside the layer; null once moved from.
  const std::shared_ptr<detail::CertificateSlot>& certificate_slot() const { return certificate_; }

 private:
  SecretKey(std::string pem, EndpointId id);
  std::string pem_;
  EndpointId id_;
  std::shared_ptr<detail::CertificateSlot> certificate_;
};

}  // namespace devlink::p2p
