#pragma once
// GnuTLS pieces of the endpoint: key and certificate handles, the endpoint's
// credentials (a self-signed Ed25519 certificate for its key), and the
// session setup shared by both sides of a connection.

#include <memory>
#include <mutex>
#include <string>

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "devlink/p2p/endpoint_id.hpp"
#include "devlink/p2p/secret_key.hpp"
#include "devlink/p2p/service.hpp"

namespace devlink::p2p::detail {

class X509Key {
 public:
  X509Key() { gnutls_x509_privkey_init(&key_); }
  ~X509Key() { gnutls_x509_privkey_deinit(key_); }
  X509Key(const X509Key&) = delete;
  X509Key& operator=(const X509Key&) = delete;
  gnutls_x509_privkey_t get() const { return key_; }

 private:
  gnutls_x509_privkey_t key_ = nullptr;
};

// The 32-byte public key of an Ed25519 private key.
P2pResult<EndpointId> public_id_of(gnutls_x509_privkey_t key);

// The Ed25519 key inside a peer's DER certificate; fails for any other key.
P2pResult<EndpointId> certificate_key(const gnutls_datum_t& der);

// Certificate credentials of one key: a self-signed certificate for it and
// the key itself, shared by every session of every endpoint bound with it.
class Credentials {
 public:
  // The key's credentials: made once per key (kept in its certificate slot),
  // then shared.
  static P2pResult<std::shared_ptr<Credentials>> of(const SecretKey& key);
  ~Credentials();
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  gnutls_certificate_credentials_t get() const { return cred_; }

 private:
  Credentials() = default;
  static P2pResult<std::shared_ptr<Credentials>> create(const SecretKey& key);
  gnutls_certificate_credentials_t cred_ = nullptr;
};

// The credentials a key's copies share once one of them was bound.
struct CertificateSlot {
  std::mutex mutex;
  std::shared_ptr<Credentials> credentials;  // guarded by mutex
};

// TLS 1.3 only, AES-128-GCM first, no middlebox compatibility mode (QUIC
// forbids it).
inline constexpr const char* PRIORITY =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:%DISABLE_TLS13_COMPAT_MODE";

// PRIORITY parsed once for the process (GnuTLS counts the sessions that use
// it); null when GnuTLS refuses the string, which gnutls_priority_set_direct
// then reports.
gnutls_priority_t shared_priority();

// A readable name for a TLS alert number ("no application protocol").
std::string alert_name(unsigned alert);

}  // namespace devlink::p2p::detail
