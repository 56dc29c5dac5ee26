/*
 * Turns an address record into the strings of one TXT RR, signed with Ed25519, and back. The
 * strings are a version, a time, a Base64 signature and then the JSON in pieces. Signing and
 * verifying both rebuild the signed message through one helper, so its layout must stay the same
 * on both sides. Verifying goes from cheap shape checks to the signature and only then to the
 * JSON, and its rejection reason lets a lookup tell foreign TXT data from a bad record.
 */
#include "signed_record.hpp"

#include <charconv>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include "../base64.hpp"
#include "base32.hpp"

namespace devlink::p2p::detail {

namespace {

constexpr std::string_view kVersion = "v=1";
constexpr std::string_view kTimePrefix = "ts=";
constexpr std::string_view kSignaturePrefix = "sig=";
// Part of the signed message but not of the published strings; a change here makes signatures
// already published fail.
constexpr std::string_view kSigningContext = "devlink address record v=1|";
constexpr std::size_t kSignatureSize = 64;
// The most one TXT character-string holds, since its length is a single byte.
constexpr std::size_t kMaxString = 255;
// The last second a four-digit year has: no sensible record is later.
constexpr std::uint64_t kMaxSeconds = 253'402'300'799;

// The JSON comes last and runs to the end, so a '|' inside it cannot be taken for a separator.
std::string signed_bytes(const EndpointId& id, std::uint64_t seconds, std::string_view json) {
  std::string out(kSigningContext);
  out += dns::endpoint_label(id);
  out += '|';
  out += std::to_string(seconds);
  out += '|';
  out += json;
  return out;
}

// Copies nothing: the bytes must outlive the datum. The casts are there because gnutls_datum_t has
// a non-const pointer, though the calls here only read through it.
gnutls_datum_t datum(std::string_view bytes) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
          static_cast<unsigned>(bytes.size())};
}

// Plain decimal without leading zeros.
std::optional<std::uint64_t> parse_seconds(std::string_view text) {
  // One spelling per number: "0" passes, "007" does not. The signed message is rebuilt with
  // std::to_string, so it holds the same digits as the text. Twelve digits are enough for
  // kMaxSeconds and cannot overflow 64 bits.
  if (text.empty() || text.size() > 12 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check rejects trailing characters, such as the "a" in "12a".
  if (ec != std::errc() || end != text.data() + text.size() || value > kMaxSeconds) {
    return std::nullopt;
  }
  return value;
}

bool verifies(const EndpointId& id, std::string_view message,
              std::span<const std::uint8_t> signature) {
  gnutls_pubkey_t key = nullptr;
  if (gnutls_pubkey_init(&key) < 0) return false;
  gnutls_datum_t x{const_cast<unsigned char*>(id.bytes().data()),
                   static_cast<unsigned>(id.bytes().size())};
  gnutls_datum_t data = datum(message);
  gnutls_datum_t sig{const_cast<unsigned char*>(signature.data()),
                     static_cast<unsigned>(signature.size())};
  // An Ed25519 public key is a single value, so no second coordinate is passed. A failed import
  // skips the verification, and either failure gives false.
  bool ok = gnutls_pubkey_import_ecc_raw(key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr) >= 0 &&
            gnutls_pubkey_verify_data2(key, GNUTLS_SIGN_EDDSA_ED25519, 0, &data, &sig) >= 0;
  gnutls_pubkey_deinit(key);
  return ok;
}

}  // namespace

P2pResult<std::vector<std::string>> sign_record(const SecretKey& key, const AddressRecord& record,
                                                std::chrono::system_clock::time_point signed_at) {
  // Verifiers check against the identifier they looked up, so a record signed by another key would
  // be rejected by all of them.
  if (record.id != key.public_id()) {
    return fail(
        p2p_error(errc::invalid_key, std::string("invalid key: not the record's endpoint")));
  }
  const auto seconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(signed_at.time_since_epoch()).count());
  const std::string json = record.to_json();
  const std::string message = signed_bytes(record.id, seconds, json);

  gnutls_privkey_t private_key = nullptr;
  if (int rc = gnutls_privkey_init(&private_key); rc < 0) {
    return fail(p2p_error(errc::invalid_key, std::string("invalid key: ") + gnutls_strerror(rc)));
  }
  gnutls_datum_t pem = datum(key.pem());
  gnutls_datum_t data = datum(message);
  gnutls_datum_t signature{};
  int rc = gnutls_privkey_import_x509_raw(private_key, &pem, GNUTLS_X509_FMT_PEM, nullptr, 0);
  if (rc >= 0) {
    rc = gnutls_privkey_sign_data2(private_key, GNUTLS_SIGN_EDDSA_ED25519, 0, &data, &signature);
  }
  // Released before rc is looked at, so that a failed import or signing frees the key too.
  gnutls_privkey_deinit(private_key);
  if (rc < 0) {
    return fail(p2p_error(errc::invalid_key, std::string("cannot sign: ") + gnutls_strerror(rc)));
  }
  // GnuTLS allocated the signature, so it is encoded first and then freed with gnutls_free.
  std::string signature_text =
      base64_encode(std::span<const std::uint8_t>(signature.data, signature.size));
  gnutls_free(signature.data);

  std::vector<std::string> strings;
  // Room for the three leading strings and the pieces: 600 bytes of JSON reserve 3 + 2 + 1 = 6 and
  // split into 255, 255 and 90. An exact multiple of 255 reserves one too many.
  strings.reserve(3 + json.size() / kMaxString + 1);
  strings.emplace_back(kVersion);
  strings.push_back(std::string(kTimePrefix) + std::to_string(seconds));
  strings.push_back(std::string(kSignaturePrefix) + signature_text);
  for (std::size_t i = 0; i < json.size(); i += kMaxString) {
    strings.push_back(json.substr(i, kMaxString));
  }
  return strings;
}

Result<FoundRecord, RecordRejection> verify_record(std::span<const std::string_view> strings,
                                                   const EndpointId& expected) {
  // Other TXT data may share the name; newest_signed does not count this reason as a record of
  // ours.
  if (strings.empty() || strings[0] != kVersion) return fail(RecordRejection::not_ours);
  if (strings.size() < 4 || !strings[1].starts_with(kTimePrefix) ||
      !strings[2].starts_with(kSignaturePrefix)) {
    return fail(RecordRejection::malformed);
  }
  auto seconds = parse_seconds(strings[1].substr(kTimePrefix.size()));
  auto signature = base64_decode(strings[2].substr(kSignaturePrefix.size()));
  if (!seconds || !signature || signature->size() != kSignatureSize) {
    return fail(RecordRejection::malformed);
  }
  std::string json;
  // Joined without separators, the pieces give back the exact text that was signed; the JSON is
  // never re-encoded for the check.
  for (std::size_t i = 3; i < strings.size(); ++i) json += strings[i];
  // The signature first: what an unsigned record says is not worth decoding.
  if (!verifies(expected, signed_bytes(expected, *seconds, json), *signature)) {
    return fail(RecordRejection::bad_signature);
  }
  auto record = AddressRecord::from_json(json);
  if (!record) return fail(RecordRejection::malformed);
  // A valid signature shows who signed, not whom the JSON describes, so the identifier inside is
  // compared as well.
  if (record->id != expected) return fail(RecordRejection::wrong_id);
  return FoundRecord{std::move(*record),
                     std::chrono::system_clock::time_point(std::chrono::seconds(*seconds))};
}

}  // namespace devlink::p2p::detail
