// The cryptographic floor of one connection setup: what a mutual TLS 1.3
// handshake between two Ed25519 identities must compute on both sides, with
// the same libraries the endpoint uses (GnuTLS over nettle), and nothing else.
//
//   devlink_handshake_floor [count=2000]
//
// Per handshake: two X25519 key pairs and two shared secrets (one of each per
// side), each side parsing the other's certificate and taking its public key,
// and two Ed25519 CertificateVerify signatures, each verified by the other
// side. Printed as "key value" lines (microseconds, median of count), the
// pieces first, then their sum as handshake_crypto_us. Setting up an identity
// (a key and its self-signed certificate) is printed apart, as
// identity_us: a handshake needs none when the endpoint's identity exists.
//
// scripts/bench-compare adds two UDP round trips (its ping-pong yardstick) to
// handshake_crypto_us for the floor it sets beside bind + dial + first
// exchange.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <nettle/curve25519.h>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what, int rc) {
  std::fprintf(stderr, "handshake floor: %s: %s\n", what, gnutls_strerror(rc));
  std::exit(1);
}

void check(int rc, const char* what) {
  if (rc < 0) die(what, rc);
}

// One side's identity: an Ed25519 key and its self-signed certificate (DER),
// made the way the endpoint makes its own.
struct Identity {
  gnutls_privkey_t key = nullptr;
  gnutls_datum_t der{};

  Identity() {
    gnutls_x509_privkey_t x509key = nullptr;
    check(gnutls_x509_privkey_init(&x509key), "key init");
    check(gnutls_x509_privkey_generate(x509key, GNUTLS_PK_EDDSA_ED25519, 256, 0), "keygen");
    gnutls_x509_crt_t crt = nullptr;
    check(gnutls_x509_crt_init(&crt), "certificate init");
    const unsigned char serial[1] = {1};
    const time_t now = time(nullptr);
    check(gnutls_x509_crt_set_version(crt, 3), "version");
    check(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "serial");
    check(gnutls_x509_crt_set_activation_time(crt, now - 3600), "activation");
    check(gnutls_x509_crt_set_expiration_time(crt, now + 3600), "expiration");
    check(gnutls_x509_crt_set_dn(crt, "CN=floor", nullptr), "dn");
    check(gnutls_x509_crt_set_key(crt, x509key), "set key");
    check(gnutls_x509_crt_sign2(crt, crt, x509key, GNUTLS_DIG_SHA512, 0), "self-sign");
    check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der), "export");
    gnutls_x509_crt_deinit(crt);
    check(gnutls_privkey_init(&key), "privkey init");
    check(gnutls_privkey_import_x509(key, x509key, GNUTLS_PRIVKEY_IMPORT_AUTO_RELEASE), "import");
  }
  ~Identity() {
    gnutls_privkey_deinit(key);
    gnutls_free(der.data);
  }
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
};

// What a side does with the certificate it receives: parse it and take its
// public key (to check it against the identity it expects and to verify the
// CertificateVerify signature with).
gnutls_pubkey_t parse_peer(const gnutls_datum_t& der) {
  gnutls_x509_crt_t crt = nullptr;
  check(gnutls_x509_crt_init(&crt), "certificate init");
  check(gnutls_x509_crt_import(crt, &der, GNUTLS_X509_FMT_DER), "certificate parse");
  gnutls_pubkey_t pub = nullptr;
  check(gnutls_pubkey_init(&pub), "pubkey init");
  check(gnutls_pubkey_import_x509(pub, crt, 0), "pubkey import");
  gnutls_x509_crt_deinit(crt);
  return pub;
}

// A TLS 1.3 CertificateVerify input: 64 spaces, the context string, a zero
// byte, the transcript hash (SHA-256 here).
std::string verify_input(const std::string& context) {
  return std::string(64, ' ') + context + std::string(1, '\0') + std::string(32, '\xab');
}

void sign_and_verify(gnutls_privkey_t signer, gnutls_pubkey_t verifier, const std::string& input) {
  const gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>(input.data())),
                            static_cast<unsigned>(input.size())};
  gnutls_datum_t sig{};
  check(gnutls_privkey_sign_data2(signer, GNUTLS_SIGN_EDDSA_ED25519, 0, &data, &sig), "sign");
  check(gnutls_pubkey_verify_data2(verifier, GNUTLS_SIGN_EDDSA_ED25519, 0, &data, &sig), "verify");
  gnutls_free(sig.data);
}

struct X25519Side {
  std::array<unsigned char, CURVE25519_SIZE> secret{};
  std::array<unsigned char, CURVE25519_SIZE> share{};
};

X25519Side x25519_key_pair() {
  X25519Side side;
  check(gnutls_rnd(GNUTLS_RND_KEY, side.secret.data(), side.secret.size()), "random");
  curve25519_mul_g(side.share.data(), side.secret.data());
  return side;
}

template <class F>
double median_us(int count, F&& f) {
  std::vector<double> t;
  t.reserve(count);
  for (int i = 0; i < count + count / 10; ++i) {
    const auto t0 = Clock::now();
    f();
    if (i >= count / 10)
      t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::nth_element(t.begin(), t.begin() + t.size() / 2, t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  check(gnutls_global_init(), "init");
  Identity client;
  Identity server;
  const auto server_input = verify_input("TLS 1.3, server CertificateVerify");
  const auto client_input = verify_input("TLS 1.3, client CertificateVerify");

  volatile unsigned char sink = 0;
  const double key_exchange = median_us(count, [&] {
    const X25519Side c = x25519_key_pair();
    const X25519Side s = x25519_key_pair();
    std::array<unsigned char, CURVE25519_SIZE> at_client{}, at_server{};
    curve25519_mul(at_server.data(), s.secret.data(), c.share.data());
    curve25519_mul(at_client.data(), c.secret.data(), s.share.data());
    sink = sink ^ at_client[0] ^ at_server[0];
  });
  const double certificates = median_us(count, [&] {
    gnutls_pubkey_deinit(parse_peer(server.der));
    gnutls_pubkey_deinit(parse_peer(client.der));
  });
  gnutls_pubkey_t server_pub = parse_peer(server.der);
  gnutls_pubkey_t client_pub = parse_peer(client.der);
  const double signatures = median_us(count, [&] {
    sign_and_verify(server.key, server_pub, server_input);
    sign_and_verify(client.key, client_pub, client_input);
  });
  const double identity = median_us(std::max(10, count / 10), [] { Identity fresh; });
  gnutls_pubkey_deinit(server_pub);
  gnutls_pubkey_deinit(client_pub);

  std::printf("x25519_us %.1f\n", key_exchange);
  std::printf("certificates_us %.1f\n", certificates);
  std::printf("signatures_us %.1f\n", signatures);
  std::printf("handshake_crypto_us %.1f\n", key_exchange + certificates + signatures);
  std::printf("identity_us %.1f\n", identity);
  gnutls_global_deinit();
  return 0;
}
