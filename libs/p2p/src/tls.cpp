/*
 * Converts between Ed25519 keys and the GnuTLS objects a session needs. For the local side,
 * Credentials::of looks in the key's certificate slot and calls create when it is empty; create
 * imports the PEM, self-signs a certificate and loads both into a credentials object. For the
 * peer's side, certificate_key parses a DER certificate and passes its public key to raw_ed25519.
 * GnuTLS failures on these paths come back as P2pResult errors, and handles and exported buffers
 * are released before returning.
 */
#include "tls.hpp"

#include <chrono>
#include <cstring>

namespace devlink::p2p::detail {

namespace {

P2pResult<EndpointId> raw_ed25519(gnutls_pubkey_t pk) {
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{}, y{};
  // For Ed25519 the whole public key arrives in x, so y is only freed. GnuTLS allocates both
  // buffers and the caller owns them.
  int rc = gnutls_pubkey_export_ecc_raw2(pk, &curve, &x, &y, GNUTLS_EXPORT_FLAG_NO_LZ);
  if (rc < 0)
    return fail(
        p2p_error(errc::peer_certificate_invalid, std::string("peer key is not an ed25519 key")));
  // Both checks are needed: a P-256 key can also have a 32-byte x, and the size bounds the memcpy
  // below.
  bool ok = curve == GNUTLS_ECC_CURVE_ED25519 && x.size == EndpointId::kSize;
  std::array<std::uint8_t, EndpointId::kSize> bytes{};
  if (ok) std::memcpy(bytes.data(), x.data, bytes.size());
  gnutls_free(x.data);
  gnutls_free(y.data);
  if (!ok)
    return fail(
        p2p_error(errc::peer_certificate_invalid, std::string("peer key is not an ed25519 key")));
  return EndpointId(bytes);
}

}  // namespace

P2pResult<EndpointId> public_id_of(gnutls_x509_privkey_t key) {
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{}, y{}, k{};
  int rc = gnutls_x509_privkey_export_ecc_raw(key, &curve, &x, &y, &k);
  if (rc < 0)
    return fail(p2p_error(errc::invalid_key, std::string("invalid key: ") + gnutls_strerror(rc)));
  bool ok = curve == GNUTLS_ECC_CURVE_ED25519 && x.size == EndpointId::kSize;
  std::array<std::uint8_t, EndpointId::kSize> bytes{};
  if (ok) std::memcpy(bytes.data(), x.data, bytes.size());
  gnutls_free(x.data);
  gnutls_free(y.data);
  // This export also yields the private part in k, so it is wiped before its memory goes back to
  // the allocator.
  if (k.data) {
    gnutls_memset(k.data, 0, k.size);
    gnutls_free(k.data);
  }
  if (!ok)
    return fail(p2p_error(errc::invalid_key, std::string("invalid key: not an ed25519 key")));
  return EndpointId(bytes);
}

P2pResult<EndpointId> certificate_key(const gnutls_datum_t& der) {
  gnutls_pubkey_t pk = nullptr;
  gnutls_pubkey_init(&pk);
  int rc = gnutls_pubkey_import_x509_raw(pk, &der, GNUTLS_X509_FMT_DER, 0);
  // The result is built before pk is released, so the handle is freed whether the import worked or
  // not.
  P2pResult<EndpointId> out =
      rc < 0 ? P2pResult<EndpointId>(fail(p2p_error(errc::peer_certificate_invalid,
                                                    std::string("peer certificate unreadable"))))
             : raw_ed25519(pk);
  gnutls_pubkey_deinit(pk);
  return out;
}

P2pResult<std::shared_ptr<Credentials>> Credentials::create(const SecretKey& secret) {
  X509Key key;
  // gnutls_datum_t has no const form, hence the cast; the import only reads the PEM text.
  gnutls_datum_t pem{reinterpret_cast<unsigned char*>(const_cast<char*>(secret.pem().data())),
                     static_cast<unsigned>(secret.pem().size())};
  int rc = gnutls_x509_privkey_import_pkcs8(key.get(), &pem, GNUTLS_X509_FMT_PEM, nullptr,
                                            GNUTLS_PKCS_PLAIN);
  if (rc < 0)
    return fail(p2p_error(errc::invalid_key, std::string("invalid key: ") + gnutls_strerror(rc)));

  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_crt_init(&crt);
  // Frees the certificate on each return below, including success, because the credentials take
  // their own copy.
  struct CrtGuard {
    gnutls_x509_crt_t c;
    ~CrtGuard() { gnutls_x509_crt_deinit(c); }
  } guard{crt};
  unsigned char serial[16];
  gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
  // A DER integer is signed, so a set top bit would make the serial negative: 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::string dn = "CN=" + secret.public_id().to_string();
  const char* err = nullptr;
  // The chain stops at the first failure, leaving its code in rc for the message. Signing comes
  // last because the signature covers the fields set before it, and passing crt as its own issuer
  // makes it self-signed. Starting an hour back keeps the certificate valid for a peer whose clock
  // runs slightly behind.
  if ((rc = gnutls_x509_crt_set_version(crt, 3)) < 0 ||
      (rc = gnutls_x509_crt_set_serial(crt, serial, sizeof serial)) < 0 ||
      (rc = gnutls_x509_crt_set_activation_time(crt, now - 3600)) < 0 ||
      (rc = gnutls_x509_crt_set_expiration_time(crt, now + 10L * 365 * 24 * 3600)) < 0 ||
      (rc = gnutls_x509_crt_set_dn(crt, dn.c_str(), &err)) < 0 ||
      (rc = gnutls_x509_crt_set_key(crt, key.get())) < 0 ||
      (rc = gnutls_x509_crt_set_basic_constraints(crt, 0, -1)) < 0 ||
      (rc = gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE)) < 0 ||
      (rc = gnutls_x509_crt_sign2(crt, crt, key.get(), GNUTLS_DIG_SHA512, 0)) < 0) {
    return fail(p2p_error(errc::certificate_failed,
                          std::string("cannot make certificate: ") + gnutls_strerror(rc)));
  }
  std::shared_ptr<Credentials> cred(new Credentials());
  gnutls_certificate_allocate_credentials(&cred->cred_);
  rc = gnutls_certificate_set_x509_key(cred->cred_, &crt, 1, key.get());
  if (rc < 0)
    return fail(p2p_error(errc::certificate_failed,
                          std::string("cannot use certificate: ") + gnutls_strerror(rc)));
  return cred;
}

P2pResult<std::shared_ptr<Credentials>> Credentials::of(const SecretKey& key) {
  const auto& slot = key.certificate_slot();
  if (!slot) return create(key);
  // Held while create runs, so concurrent callers with the same slot wait and then share one
  // certificate. A failure leaves the slot empty, and the next call tries again.
  std::lock_guard lock(slot->mutex);
  if (!slot->credentials) {
    auto made = create(key);
    if (!made) return made;
    slot->credentials = std::move(*made);
  }
  return slot->credentials;
}

gnutls_priority_t shared_priority() {
  // Initialised once, even with concurrent first callers; a null from a failed parse is kept too.
  static const gnutls_priority_t parsed = [] {
    gnutls_priority_t priority = nullptr;
    return gnutls_priority_init(&priority, PRIORITY, nullptr) < 0 ? nullptr : priority;
  }();
  return parsed;
}

Credentials::~Credentials() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

// Numbers without an entry keep their value in the text, so 47 gives "alert 47".
std::string alert_name(unsigned alert) {
  switch (alert) {
    case 40:
      return "handshake failure";
    case 42:
      return "bad certificate";
    case 43:
      return "unsupported certificate";
    case 46:
      return "certificate unknown";
    case 48:
      return "unknown ca";
    case 51:
      return "decrypt error";
    case 70:
      return "protocol version";
    case 80:
      return "internal error";
    case 109:
      return "missing extension";
    case 116:
      return "certificate required";
    case 120:
      return "no application protocol";
    default:
      return "alert " + std::to_string(alert);
  }
}

}  // namespace devlink::p2p::detail
