#pragma once
// STUN messages as TURN over UDP uses them, and TURN's ChannelData framing.
// No I/O and no state: a decoder that checks every length against the
// datagram and keeps views into it, and a builder that writes one message.
//
// A decoded message's views point into the datagram it was decoded from:
// the datagram must outlive the Message.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devlink/p2p/address_record.hpp"

namespace devlink::p2p::detail::stun {

enum class Method : std::uint16_t {
  binding = 0x001,
  allocate = 0x003,
  refresh = 0x004,
  send = 0x006,
  data = 0x007,
  create_permission = 0x008,
  channel_bind = 0x009,
};

enum class Class : std::uint8_t { request = 0, indication = 1, success = 2, error = 3 };

// Attribute types this client writes or reads.
namespace attr {
inline constexpr std::uint16_t kMappedAddress = 0x0001;
inline constexpr std::uint16_t kUsername = 0x0006;
inline constexpr std::uint16_t kMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kErrorCode = 0x0009;
inline constexpr std::uint16_t kUnknownAttributes = 0x000A;
inline constexpr std::uint16_t kChannelNumber = 0x000C;
inline constexpr std::uint16_t kLifetime = 0x000D;
inline constexpr std::uint16_t kXorPeerAddress = 0x0012;
inline constexpr std::uint16_t kData = 0x0013;
inline constexpr std::uint16_t kRealm = 0x0014;
inline constexpr std::uint16_t kNonce = 0x0015;
inline constexpr std::uint16_t kXorRelayedAddress = 0x0016;
inline constexpr std::uint16_t kRequestedTransport = 0x0019;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kSoftware = 0x8022;
inline constexpr std::uint16_t kFingerprint = 0x8028;
}  // namespace attr

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;
// Longest USERNAME, REALM and NONCE accepted or written (the RFCs' limits:
// 513, 763 and 763 bytes; one bound for all three keeps it simple).
inline constexpr std::size_t kMaxText = 763;
// Channel numbers a client may bind.
inline constexpr std::uint16_t kFirstChannel = 0x4000;
inline constexpr std::uint16_t kLastChannel = 0x4FFF;
// ChannelData's header: channel number and payload length.
inline constexpr std::size_t kChannelHeader = 4;

using TransactionId = std::array<std::uint8_t, 12>;
// The long-term credential key: MD5(username ":" realm ":" password).
using IntegrityKey = std::array<std::uint8_t, 16>;

struct ErrorCode {
  int code = 0;        // 300-699
  std::string reason;  // as sent, made valid UTF-8 with control characters escaped
};

// What a message carries. Where an attribute appears more than once, the
// first one counts (RFC 8489: later duplicates are ignored).
struct Message {
  Method method{};
  Class klass{};
  TransactionId transaction{};

  std::optional<SocketAddress> xor_mapped;
  std::optional<SocketAddress> xor_relayed;
  std::optional<SocketAddress> xor_peer;
  std::optional<std::uint32_t> lifetime;  // seconds
  std::optional<std::uint16_t> channel;
  std::optional<ErrorCode> error;
  std::optional<std::string> realm;
  std::optional<std::string> nonce;
  std::optional<std::span<const std::uint8_t>> data;  // a view into the datagram

  // Where MESSAGE-INTEGRITY starts in the datagram (its attribute header),
  // when present; only FINGERPRINT may follow it.
  std::optional<std::size_t> integrity_at;
  // FINGERPRINT was present (and, since decode() accepted it, correct).
  bool fingerprinted = false;
  // Comprehension-required attributes (type < 0x8000) this decoder does not
  // know, at most a few (an error response to a request names them).
  std::vector<std::uint16_t> unknown_required;
};

enum class DecodeError {
  not_stun,         // too short, top two bits set, wrong cookie: not a STUN message
  bad_length,       // header length not a multiple of 4 or not the datagram's
  bad_attribute,    // an attribute runs past the end, or a known one is malformed
  bad_fingerprint,  // FINGERPRINT wrong, or not last
  bad_order,        // an attribute other than FINGERPRINT after MESSAGE-INTEGRITY
};

// Strict: the datagram must be exactly one message. Checks FINGERPRINT when
// present; MESSAGE-INTEGRITY is checked separately (the key depends on the
// message: see verify_integrity).
struct Decoded {
  std::optional<Message> message;
  DecodeError error = DecodeError::not_stun;
};
Decoded decode(std::span<const std::uint8_t> datagram);

// Whether the datagram's MESSAGE-INTEGRITY (HMAC-SHA1 over the message up to
// it, with the length field covering it) matches `key`; false when absent.
// Compares in constant time.
bool verify_integrity(std::span<const std::uint8_t> datagram, const Message& message,
                      const IntegrityKey& key);
// The same with a key of any length: short-term credentials (RFC 8489
// section 9.1) use the password itself as the key.
bool verify_integrity(std::span<const std::uint8_t> datagram, const Message& message,
                      std::span<const std::uint8_t> key);

IntegrityKey long_term_key(std::string_view username, std::string_view realm,
                           std::string_view password);

// The password of the shared-secret ("REST") form of credentials:
// base64(HMAC-SHA1(secret, username)).
std::string shared_secret_password(std::string_view secret, std::string_view username);

// CRC-32 (ISO 3309, as FINGERPRINT uses it before its XOR).
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

// A fresh random transaction id.
TransactionId new_transaction_id();

// Writes one message: header, attributes in the order added, then optionally
// MESSAGE-INTEGRITY (with `key`) and FINGERPRINT.
class Builder {
 public:
  Builder(Method method, Class klass, const TransactionId& transaction);

  Builder& add_bytes(std::uint16_t type, std::span<const std::uint8_t> value);
  Builder& add_text(std::uint16_t type, std::string_view value);
  Builder& add_u32(std::uint16_t type, std::uint32_t value);
  // XOR-PEER-ADDRESS, XOR-RELAYED-ADDRESS, XOR-MAPPED-ADDRESS (IPv4 or IPv6).
  Builder& add_xor_address(std::uint16_t type, const SocketAddress& address);
  // REQUESTED-TRANSPORT: UDP.
  Builder& add_requested_transport_udp();
  Builder& add_channel_number(std::uint16_t channel);

  // The finished datagram. With `key`, MESSAGE-INTEGRITY; with `fingerprint`,
  // FINGERPRINT last. Empty when an attribute did not fit: a USERNAME, REALM
  // or NONCE longer than kMaxText, or more than the 16-bit length can count.
  std::vector<std::uint8_t> finish(const IntegrityKey* key, bool fingerprint) &&;

 private:
  std::vector<std::uint8_t> bytes_;  // emptied when an attribute does not fit
};

// ChannelData: the channel number (0x4000-0x4FFF), the payload's length, the
// payload. Over UDP the payload needs no padding; incoming padding (up to
// the next multiple of 4) is accepted and ignored.
struct ChannelData {
  std::uint16_t channel = 0;
  std::span<const std::uint8_t> payload;  // a view into the datagram
};
// Empty when the datagram is not ChannelData (first two bits not 01, channel
// out of range, length beyond the datagram or more than 3 bytes of padding).
std::optional<ChannelData> decode_channel_data(std::span<const std::uint8_t> datagram);
// Writes the 4-byte header for a payload of `size` bytes (at most 65535).
void write_channel_header(std::uint16_t channel, std::size_t size,
                          std::uint8_t out[kChannelHeader]);

// What kind of datagram arrived from a TURN server, by its first byte:
// STUN (0x00-0x3F) or ChannelData (0x40-0x4F); anything else is neither.
enum class Framing { stun, channel_data, other };
Framing classify(std::span<const std::uint8_t> datagram);

}  // namespace devlink::p2p::detail::stun
