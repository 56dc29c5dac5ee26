#include "stun_message.hpp"

#include <algorithm>
#include <cstring>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "../base64.hpp"
#include "devlink/utf8.hpp"

namespace devlink::p2p::detail::stun {
namespace {

namespace ip = boost::asio::ip;

constexpr std::uint32_t kFingerprintXor = 0x5354554E;
constexpr std::size_t kIntegritySize = 20;  // HMAC-SHA1
// MESSAGE-INTEGRITY and FINGERPRINT with their attribute headers.
constexpr std::size_t kIntegrityAttribute = 4 + kIntegritySize;
constexpr std::size_t kFingerprintAttribute = 8;
// Unknown comprehension-required attributes kept for an error response; a
// message naming more is refused for the first ones anyway.
constexpr std::size_t kMaxUnknown = 8;
// ERROR-CODE's reason is at most 127 characters; longer ones are cut.
constexpr std::size_t kMaxReason = 128;
constexpr std::uint8_t kUdp = 17;

std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void set16(std::uint8_t* p, std::size_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put16(std::vector<std::uint8_t>& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xFFFF);
}
std::size_t padded(std::size_t size) {
  return (size + 3) & ~std::size_t{3};
}

// The message type's 14 bits interleave the method's 12 with the class's
// two: M11-M7, C1, M6-M4, C0, M3-M0.
std::uint16_t message_type(Method method, Class klass) {
  const unsigned m = static_cast<unsigned>(method) & 0xFFF;
  const unsigned c = static_cast<unsigned>(klass) & 3;
  return static_cast<std::uint16_t>((m & 0x00F) | (m & 0x070) << 1 | (m & 0xF80) << 2 |
                                    (c & 1) << 4 | (c & 2) << 7);
}
Method method_of(std::uint16_t type) {
  return static_cast<Method>((type & 0x000F) | (type & 0x00E0) >> 1 | (type & 0x3E00) >> 2);
}
Class class_of(std::uint16_t type) {
  return static_cast<Class>((type & 0x0010) >> 4 | (type & 0x0100) >> 7);
}

// HMAC-SHA1 over a header (its length field already rewritten) and the
// attributes before MESSAGE-INTEGRITY, without copying the datagram.
bool hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> header,
               std::span<const std::uint8_t> body, std::uint8_t out[kIntegritySize]) {
  gnutls_hmac_hd_t hmac = nullptr;
  if (gnutls_hmac_init(&hmac, GNUTLS_MAC_SHA1, key.data(), key.size()) < 0) return false;
  const bool ok = gnutls_hmac(hmac, header.data(), header.size()) >= 0 &&
                  (body.empty() || gnutls_hmac(hmac, body.data(), body.size()) >= 0);
  gnutls_hmac_deinit(hmac, out);
  return ok;
}

// MAPPED-ADDRESS and the XOR forms: family 1 (IPv4, 4 address bytes) or 2
// (IPv6, 16). With `mask` (the datagram's bytes 4-19: cookie and transaction
// id), port and address are XORed with it.
std::optional<SocketAddress> read_address(std::span<const std::uint8_t> value,
                                          const std::uint8_t* mask) {
  if (value.size() < 4) return std::nullopt;
  const std::uint8_t family = value[1];
  std::uint16_t port = be16(&value[2]);
  if (mask) port ^= be16(mask);
  auto byte = [&](std::size_t i) {
    return static_cast<std::uint8_t>(value[4 + i] ^ (mask ? mask[i] : 0));
  };
  if (family == 1 && value.size() == 8) {
    ip::address_v4::bytes_type a;
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = byte(i);
    return SocketAddress(ip::address_v4(a), port);
  }
  if (family == 2 && value.size() == 20) {
    ip::address_v6::bytes_type a;
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = byte(i);
    return SocketAddress(ip::address_v6(a), port);
  }
  return std::nullopt;
}

bool read_text(std::span<const std::uint8_t> value, std::optional<std::string>& field) {
  if (value.size() > kMaxText) return false;
  if (!field) field.emplace(reinterpret_cast<const char*>(value.data()), value.size());
  return true;
}

// One attribute other than FINGERPRINT into `m`; false when it is malformed.
// Every occurrence is checked, the first one kept.
bool read_attribute(std::uint16_t type, std::span<const std::uint8_t> value, std::size_t at,
                    std::span<const std::uint8_t> datagram, Message& m) {
  const std::uint8_t* mask = datagram.data() + 4;
  auto address = [&](std::optional<SocketAddress>& field) {
    auto a = read_address(value, mask);
    if (a && !field) field = a;
    return a.has_value();
  };
  switch (type) {
    case attr::kMessageIntegrity:
      if (value.size() != kIntegritySize) return false;
      m.integrity_at = at;
      return true;
    case attr::kXorMappedAddress:
      return address(m.xor_mapped);
    case attr::kXorRelayedAddress:
      return address(m.xor_relayed);
    case attr::kXorPeerAddress:
      return address(m.xor_peer);
    case attr::kMappedAddress:
      return read_address(value, nullptr).has_value();
    case attr::kLifetime:
      if (value.size() != 4) return false;
      if (!m.lifetime) m.lifetime = be32(value.data());
      return true;
    case attr::kChannelNumber:
      if (value.size() != 4) return false;
      if (!m.channel) m.channel = be16(value.data());
      return true;
    case attr::kErrorCode: {
      if (value.size() < 4) return false;
      const int klass = value[2] & 0x07;
      const int number = value[3];
      if (klass < 3 || klass > 6 || number > 99) return false;
      if (!m.error) {
        const std::string_view reason(reinterpret_cast<const char*>(value.data()) + 4,
                                      value.size() - 4);
        m.error = ErrorCode{klass * 100 + number, utf8::excerpt(reason, kMaxReason)};
      }
      return true;
    }
    case attr::kUsername:
      return value.size() <= kMaxText;
    case attr::kRealm:
      return read_text(value, m.realm);
    case attr::kNonce:
      return read_text(value, m.nonce);
    case attr::kData:
      if (!m.data) m.data = value;
      return true;
    case attr::kRequestedTransport:
      return value.size() == 4;
    case attr::kUnknownAttributes:
      return value.size() % 2 == 0;
    default:
      if (type < 0x8000 && m.unknown_required.size() < kMaxUnknown &&
          std::find(m.unknown_required.begin(), m.unknown_required.end(), type) ==
              m.unknown_required.end()) {
        m.unknown_required.push_back(type);
      }
      return true;  // comprehension-optional ones are skipped
  }
}

constexpr std::array<std::uint32_t, 256> CRC_TABLE = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}();

}  // namespace

Decoded decode(std::span<const std::uint8_t> datagram) {
  const auto fail = [](DecodeError e) { return Decoded{std::nullopt, e}; };
  if (datagram.size() < kHeaderSize || (datagram[0] & 0xC0) != 0 ||
      be32(&datagram[4]) != kMagicCookie) {
    return fail(DecodeError::not_stun);
  }
  const std::size_t length = be16(&datagram[2]);
  if (length % 4 != 0 || length != datagram.size() - kHeaderSize) {
    return fail(DecodeError::bad_length);
  }
  Message m;
  const std::uint16_t type = be16(&datagram[0]);
  m.method = method_of(type);
  m.klass = class_of(type);
  std::copy_n(&datagram[8], m.transaction.size(), m.transaction.begin());

  // Every attribute starts at a multiple of 4 and the length is one, so its
  // 4-byte header always fits; its padded value is checked against the end.
  for (std::size_t at = kHeaderSize; at < datagram.size();) {
    const std::uint16_t attr_type = be16(&datagram[at]);
    const std::size_t size = be16(&datagram[at + 2]);
    if (padded(size) > datagram.size() - at - 4) return fail(DecodeError::bad_attribute);
    const auto value = datagram.subspan(at + 4, size);
    if (attr_type == attr::kFingerprint) {
      if (size != 4 || at + kFingerprintAttribute != datagram.size() ||
          be32(value.data()) != (crc32(datagram.first(at)) ^ kFingerprintXor)) {
        return fail(DecodeError::bad_fingerprint);
      }
      m.fingerprinted = true;
    } else if (m.integrity_at) {
      // RFC 8489 has receivers ignore what follows MESSAGE-INTEGRITY; nothing
      // a server sends needs it, so it is refused.
      return fail(DecodeError::bad_order);
    } else if (!read_attribute(attr_type, value, at, datagram, m)) {
      return fail(DecodeError::bad_attribute);
    }
    at += 4 + padded(size);
  }
  return Decoded{std::move(m), DecodeError::not_stun};
}

bool verify_integrity(std::span<const std::uint8_t> datagram, const Message& message,
                      std::span<const std::uint8_t> key) {
  if (!message.integrity_at) return false;
  const std::size_t at = *message.integrity_at;
  // The message may not be this datagram's: check the attribute is there.
  if (at < kHeaderSize || at > datagram.size() || datagram.size() - at < kIntegrityAttribute ||
      be16(&datagram[at]) != attr::kMessageIntegrity || be16(&datagram[at + 2]) != kIntegritySize) {
    return false;
  }
  std::array<std::uint8_t, kHeaderSize> header;
  std::copy_n(datagram.begin(), kHeaderSize, header.begin());
  set16(&header[2], at + kIntegrityAttribute - kHeaderSize);
  std::uint8_t mac[kIntegritySize];
  if (!hmac_sha1(key, header, datagram.subspan(kHeaderSize, at - kHeaderSize), mac)) return false;
  return gnutls_memcmp(mac, &datagram[at + 4], kIntegritySize) == 0;
}

bool verify_integrity(std::span<const std::uint8_t> datagram, const Message& message,
                      const IntegrityKey& key) {
  return verify_integrity(datagram, message, std::span<const std::uint8_t>(key));
}

IntegrityKey long_term_key(std::string_view username, std::string_view realm,
                           std::string_view password) {
  std::string joined;
  joined.reserve(username.size() + realm.size() + password.size() + 2);
  joined.append(username).append(":").append(realm).append(":").append(password);
  IntegrityKey key{};
  gnutls_hash_fast(GNUTLS_DIG_MD5, joined.data(), joined.size(), key.data());
  gnutls_memset(joined.data(), 0, joined.size());  // it holds the password
  return key;
}

std::string shared_secret_password(std::string_view secret, std::string_view username) {
  std::uint8_t mac[kIntegritySize] = {};
  gnutls_hmac_fast(GNUTLS_MAC_SHA1, secret.data(), secret.size(), username.data(), username.size(),
                   mac);
  return base64_encode(mac);
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (const std::uint8_t b : bytes) c = CRC_TABLE[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

TransactionId new_transaction_id() {
  TransactionId id{};
  gnutls_rnd(GNUTLS_RND_NONCE, id.data(), id.size());
  return id;
}

Builder::Builder(Method method, Class klass, const TransactionId& transaction) {
  bytes_.reserve(128);
  put16(bytes_, message_type(method, klass));
  put16(bytes_, 0);  // set by finish()
  put32(bytes_, kMagicCookie);
  bytes_.insert(bytes_.end(), transaction.begin(), transaction.end());
}

Builder& Builder::add_bytes(std::uint16_t type, std::span<const std::uint8_t> value) {
  if (bytes_.empty()) return *this;  // an earlier attribute did not fit
  const bool text = type == attr::kUsername || type == attr::kRealm || type == attr::kNonce;
  // Room is kept for MESSAGE-INTEGRITY and FINGERPRINT within the 16-bit
  // length; an emptied buffer makes finish() return nothing.
  const std::size_t room = 0xFFFC - kIntegrityAttribute - kFingerprintAttribute;
  if ((text && value.size() > kMaxText) ||
      bytes_.size() - kHeaderSize + 4 + padded(value.size()) > room) {
    bytes_.clear();
    return *this;
  }
  put16(bytes_, type);
  put16(bytes_, value.size());
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  bytes_.resize(bytes_.size() + padded(value.size()) - value.size(), 0);
  return *this;
}

Builder& Builder::add_text(std::uint16_t type, std::string_view value) {
  return add_bytes(type, {reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
}

Builder& Builder::add_u32(std::uint16_t type, std::uint32_t value) {
  const std::uint8_t v[4] = {
      static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
      static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  return add_bytes(type, v);
}

Builder& Builder::add_xor_address(std::uint16_t type, const SocketAddress& address) {
  if (bytes_.empty()) return *this;
  std::uint8_t v[20] = {};
  const std::uint8_t* mask = bytes_.data() + 4;  // cookie and transaction id
  set16(&v[2], address.port() ^ be16(mask));
  std::size_t size = 0;
  if (address.address().is_v4()) {
    v[1] = 1;
    const auto a = address.address().to_v4().to_bytes();
    for (std::size_t i = 0; i < a.size(); ++i) v[4 + i] = a[i] ^ mask[i];
    size = 8;
  } else {
    v[1] = 2;
    const auto a = address.address().to_v6().to_bytes();
    for (std::size_t i = 0; i < a.size(); ++i) v[4 + i] = a[i] ^ mask[i];
    size = 20;
  }
  return add_bytes(type, {v, size});
}

Builder& Builder::add_requested_transport_udp() {
  return add_u32(attr::kRequestedTransport, std::uint32_t{kUdp} << 24);
}

Builder& Builder::add_channel_number(std::uint16_t channel) {
  return add_u32(attr::kChannelNumber, std::uint32_t{channel} << 16);
}

std::vector<std::uint8_t> Builder::finish(const IntegrityKey* key, bool fingerprint) && {
  if (bytes_.empty()) return {};
  // Each of the two covers the message up to itself, with the length field
  // counting it: set the length before computing.
  if (key) {
    set16(&bytes_[2], bytes_.size() - kHeaderSize + kIntegrityAttribute);
    std::uint8_t mac[kIntegritySize];
    if (gnutls_hmac_fast(GNUTLS_MAC_SHA1, key->data(), key->size(), bytes_.data(), bytes_.size(),
                         mac) < 0) {
      return {};
    }
    put16(bytes_, attr::kMessageIntegrity);
    put16(bytes_, kIntegritySize);
    bytes_.insert(bytes_.end(), mac, mac + kIntegritySize);
  }
  if (fingerprint) {
    set16(&bytes_[2], bytes_.size() - kHeaderSize + kFingerprintAttribute);
    const std::uint32_t crc = crc32(bytes_) ^ kFingerprintXor;
    put16(bytes_, attr::kFingerprint);
    put16(bytes_, 4);
    put32(bytes_, crc);
  }
  set16(&bytes_[2], bytes_.size() - kHeaderSize);
  return std::move(bytes_);
}

std::optional<ChannelData> decode_channel_data(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < kChannelHeader) return std::nullopt;
  const std::uint16_t channel = be16(&datagram[0]);
  const std::size_t size = be16(&datagram[2]);
  if (channel < kFirstChannel || channel > kLastChannel) return std::nullopt;
  // Padding, when sent, ends at the next multiple of 4 (at most 3 bytes).
  if (datagram.size() - kChannelHeader < size || datagram.size() > padded(kChannelHeader + size)) {
    return std::nullopt;
  }
  return ChannelData{channel, datagram.subspan(kChannelHeader, size)};
}

void write_channel_header(std::uint16_t channel, std::size_t size,
                          std::uint8_t out[kChannelHeader]) {
  set16(&out[0], channel);
  set16(&out[2], size);
}

Framing classify(std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) return Framing::other;
  if (datagram[0] <= 0x3F) return Framing::stun;
  if (datagram[0] <= 0x4F) return Framing::channel_data;
  return Framing::other;
}

}  // namespace devlink::p2p::detail::stun
