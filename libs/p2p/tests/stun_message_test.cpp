// The STUN/TURN codec: RFC 5769's sample messages, hostile datagrams, what
// the decoder keeps, what the builder writes, and ChannelData framing.

#include "relay/stun_message.hpp"

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "wire_bytes.hpp"

#include "devlink/utf8.hpp"

namespace devlink::p2p::detail::stun {
namespace {

using wire::Bytes;
using wire::bytes_of;
using wire::hex;
using wire::operator+;

// The parse result is dereferenced unchecked, so pass only literals that parse. IPv6 literals need
// brackets around the address, as in "[::1]:1".
SocketAddress address(std::string_view text) {
  return *parse_socket_address(text);
}

// RFC 5769, section 2.1: a Binding request with short-term credentials,
// padding of spaces and an ICE attribute this decoder does not know.
const Bytes SAMPLE_REQUEST =
    hex("0001 0058 2112a442 b7e7a701 bc34d686 fa87dfae"
        "8022 0010 5354554e 20746573 7420636c 69656e74"  // SOFTWARE "STUN test client"
        "0024 0004 6e0001ff"                             // PRIORITY
        "8029 0008 932ff9b1 51263b36"                    // ICE-CONTROLLED
        "0006 0009 6576746a 3a683676 59202020"           // USERNAME "evtj:h6vY"
        "0008 0014 9aeaa70c bfd8cb56 781ef2b5 b2d3f249 c1b571a2"
        "8028 0004 e57a3bcf");
// Section 2.2: a Binding success response, XOR-MAPPED-ADDRESS 192.0.2.1:32853.
const Bytes SAMPLE_IPV4_RESPONSE =
    hex("0101 003c 2112a442 b7e7a701 bc34d686 fa87dfae"
        "8022 000b 74657374 20766563 746f7220"  // SOFTWARE "test vector"
        "0020 0008 0001a147 e112a643"
        "0008 0014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7"
        "8028 0004 c07d4c96");
// Section 2.3: the same with 2001:db8:1234:5678:11:2233:4455:6677 port 32853.
const Bytes SAMPLE_IPV6_RESPONSE =
    hex("0101 0048 2112a442 b7e7a701 bc34d686 fa87dfae"
        "8022 000b 74657374 20766563 746f7220"
        "0020 0014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9"
        "0008 0014 a382954e 4be67bf1 1784c97c 8292c275 bfe3ed41"
        "8028 0004 c8fb0b4c");
// Section 2.4: a Binding request with long-term credentials, no FINGERPRINT.
const Bytes SAMPLE_LONG_TERM_REQUEST =
    hex("0001 0060 2112a442 78ad3433 c6ad72c0 29da412e"
        "0006 0012 e3839ee3 8388e383 aae38383 e382afe3 82b90000"                    // USERNAME
        "0015 001c 662f2f34 39396b39 35346436 4f4c3334 6f4c3946 53547679 36347341"  // NONCE
        "0014 000b 6578616d 706c652e 6f726700"  // REALM "example.org"
        "0008 0014 f6702465 6dd64a3e 02b8e071 2e85c9a2 8ca89666");

const std::string_view SHORT_TERM_PASSWORD = "VOgYmcXo6WrTqBz/QlBxDz";
// Six characters of three UTF-8 bytes each give the 18 (0x12) in the sample's USERNAME length. The
// key is an MD5 over these bytes, so the literal has to reach the compiler's output as UTF-8.
const std::string_view LONG_TERM_USERNAME = "\u30DE\u30C8\u30EA\u30C3\u30AF\u30B9";
const std::string_view LONG_TERM_PASSWORD = "TheMatrIX";
const std::string_view LONG_TERM_REALM = "example.org";
const std::string_view LONG_TERM_NONCE = "f//499k954d6OL34oL9FSTvy64sA";

// Short-term credentials use the password itself as the key.
const Bytes SHORT_TERM_KEY(SHORT_TERM_PASSWORD.begin(), SHORT_TERM_PASSWORD.end());

// Copies the fixed-size key into a Bytes, because VectorCase keeps one key type for both
// credential kinds: 16 bytes here, 22 for the short-term password.
Bytes long_term_key_bytes() {
  const IntegrityKey key = long_term_key(LONG_TERM_USERNAME, LONG_TERM_REALM, LONG_TERM_PASSWORD);
  return Bytes(key.begin(), key.end());
}

// One sample with what decoding it must yield. Cases use designated initializers, so a field left
// out keeps its default, and for the optional fields that default asserts that the attribute is
// absent.
struct VectorCase {
  const char* name;
  // Points at a namespace-scope constant and owns nothing. A case must not point at a temporary.
  const Bytes* datagram;
  Bytes key;
  Method method;
  Class klass;
  std::optional<SocketAddress> mapped = {};
  std::optional<std::string> realm = {};
  std::optional<std::string> nonce = {};
  std::vector<std::uint16_t> unknown_required = {};
  // Offset of the MESSAGE-INTEGRITY attribute's own header, counted from the start of the
  // datagram. It is compared with an optional, and an empty optional equals no number, so the
  // check also proves the attribute was found. Each sample carries one, so each case has to set
  // this.
  std::size_t integrity_at = 0;
  bool fingerprinted = false;
  // GoogleTest finds this through argument-dependent lookup and prints the case name on failure,
  // instead of a dump of the object's bytes.
  friend void PrintTo(const VectorCase& c, std::ostream* os) { *os << c.name; }
};

class Rfc5769 : public ::testing::TestWithParam<VectorCase> {};

// Decodes one sample, checks its fields, then verifies the integrity three ways: with the right
// key, with a key one bit off, and over a changed datagram. The last two guard against a verifier
// that accepts whatever it is given.
TEST_P(Rfc5769, DecodesAndVerifies) {
  const VectorCase& c = GetParam();
  const Bytes& datagram = *c.datagram;
  const Decoded d = decode(datagram);
  ASSERT_TRUE(d.message) << static_cast<int>(d.error);
  const Message& m = *d.message;
  EXPECT_EQ(m.method, c.method);
  EXPECT_EQ(m.klass, c.klass);
  // The transaction id starts at byte 8, after two bytes of type, two of length and four of
  // cookie.
  EXPECT_TRUE(std::equal(m.transaction.begin(), m.transaction.end(), datagram.begin() + 8));
  EXPECT_EQ(m.xor_mapped, c.mapped);
  EXPECT_EQ(m.realm, c.realm);
  EXPECT_EQ(m.nonce, c.nonce);
  EXPECT_EQ(m.unknown_required, c.unknown_required);
  EXPECT_EQ(m.integrity_at, c.integrity_at);
  EXPECT_EQ(m.fingerprinted, c.fingerprinted);

  EXPECT_TRUE(verify_integrity(datagram, m, c.key));
  Bytes wrong_key = c.key;
  // back() needs a key that is not empty. One flipped bit is the smallest change that verification
  // has to notice.
  wrong_key.back() ^= 1;
  EXPECT_FALSE(verify_integrity(datagram, m, wrong_key));

  // A changed byte under the integrity: FINGERPRINT catches it first, or
  // MESSAGE-INTEGRITY does.
  Bytes changed = datagram;
  // Byte 25 is the second byte of the first attribute's value: the header ends at 20 and the
  // attribute's type and length take 20 to 23. That attribute is SOFTWARE or USERNAME, so the
  // message keeps its structure and only the checksums can tell.
  changed[kHeaderSize + 5] ^= 0x01;
  const Decoded again = decode(changed);
  // decode checks FINGERPRINT itself and returns no message when it is wrong. It does not check
  // MESSAGE-INTEGRITY, which needs a key, so without a fingerprint the changed datagram still
  // decodes and verify_integrity has to refuse it.
  if (c.fingerprinted) {
    EXPECT_EQ(again.error, DecodeError::bad_fingerprint);
  } else {
    ASSERT_TRUE(again.message);
    EXPECT_FALSE(verify_integrity(changed, *again.message, c.key));
  }
}

// integrity_at is the header plus each padded attribute before MESSAGE-INTEGRITY. For the request:
// 20 + SOFTWARE 20 + PRIORITY 8 + ICE-CONTROLLED 12 + USERNAME 16 = 76. PRIORITY is the one
// unknown_required entry because types below 0x8000 must be understood by the receiver, while
// 0x8022 and 0x8029 may be ignored.
INSTANTIATE_TEST_SUITE_P(
    Vectors, Rfc5769,
    ::testing::Values(VectorCase{.name = "request",
                                 .datagram = &SAMPLE_REQUEST,
                                 .key = SHORT_TERM_KEY,
                                 .method = Method::binding,
                                 .klass = Class::request,
                                 .unknown_required = {0x0024},  // PRIORITY
                                 .integrity_at = 76,
                                 .fingerprinted = true},
                      VectorCase{.name = "ipv4_response",
                                 .datagram = &SAMPLE_IPV4_RESPONSE,
                                 .key = SHORT_TERM_KEY,
                                 .method = Method::binding,
                                 .klass = Class::success,
                                 .mapped = address("192.0.2.1:32853"),
                                 .integrity_at = 48,
                                 .fingerprinted = true},
                      VectorCase{.name = "ipv6_response",
                                 .datagram = &SAMPLE_IPV6_RESPONSE,
                                 .key = SHORT_TERM_KEY,
                                 .method = Method::binding,
                                 .klass = Class::success,
                                 .mapped = address("[2001:db8:1234:5678:11:2233:4455:6677]:32853"),
                                 .integrity_at = 60,
                                 .fingerprinted = true},
                      VectorCase{.name = "long_term_request",
                                 .datagram = &SAMPLE_LONG_TERM_REQUEST,
                                 .key = long_term_key_bytes(),
                                 .method = Method::binding,
                                 .klass = Class::request,
                                 .realm = std::string(LONG_TERM_REALM),
                                 .nonce = std::string(LONG_TERM_NONCE),
                                 .integrity_at = 92,
                                 .fingerprinted = false}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks the key derivation alone first, then rebuilds the whole sample from its parts. A wrong
// key therefore shows up separately from a wrong layout.
TEST(LongTermCredentials, KeyAndMessageMatchTheSample) {
  const IntegrityKey key = long_term_key(LONG_TERM_USERNAME, LONG_TERM_REALM, LONG_TERM_PASSWORD);
  // MD5("マトリックス:example.org:TheMatrIX")
  EXPECT_EQ(Bytes(key.begin(), key.end()), hex("e8ca7ad59d5eb0518e312911d2dab2a9"));

  TransactionId id;
  // The integrity covers the header too, so the sample's own transaction id must be reused or the
  // HMAC would differ.
  std::copy_n(SAMPLE_LONG_TERM_REQUEST.begin() + 8, id.size(), id.begin());
  Builder builder(Method::binding, Class::request, id);
  // Attributes are written in call order, so these calls follow the sample's order: USERNAME,
  // NONCE, REALM. Another order would still decode but would not match byte for byte.
  builder.add_text(attr::kUsername, LONG_TERM_USERNAME)
      .add_text(attr::kNonce, LONG_TERM_NONCE)
      .add_text(attr::kRealm, LONG_TERM_REALM);
  // finish is called on an rvalue here and in the other tests, so treat the builder as used up
  // afterwards. This sample pads with zeros as the builder does; the short-term request pads with
  // spaces and could not be rebuilt exactly.
  const Bytes built = std::move(builder).finish(&key, false);
  EXPECT_EQ(built, SAMPLE_LONG_TERM_REQUEST);
}

TEST(Credentials, SharedSecretPasswordIsBase64OfHmac) {
  // base64(HMAC-SHA1(secret, username)), computed independently.
  EXPECT_EQ(shared_secret_password("north-relay-secret", "1735689600:gateway"),
            "/l/W0OCV2JKAx7wvtJU3MbIhdkk=");
  EXPECT_EQ(shared_secret_password("", ""), "+9ksGsajxLqvL17vwp+6P1PsQd8=");
}

// Ties crc32 to a published value. The fingerprinted helper below computes its checksum with this
// same function, so without this test an error in it could cancel out between the helper and the
// decoder.
TEST(Checksums, Crc32MatchesTheStandardCheckValue) {
  EXPECT_EQ(crc32(bytes_of("123456789")), 0xCBF43926u);
  // The standard CRC-32 starts from all ones and inverts at the end, so with no input the two
  // cancel to zero.
  EXPECT_EQ(crc32({}), 0u);
}

TEST(TransactionIds, AreFresh) {
  EXPECT_NE(new_transaction_id(), new_transaction_id());
}

// Helpers to write hostile messages by hand: a header whose length covers
// what follows (unless told otherwise), and attributes with given padding.
const TransactionId ID = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Writes the 20-byte header in network byte order: type, length, cookie, then ID. Only the low 16
// bits of length are kept, and nothing checks it against what follows, so a caller can make it
// lie. A different cookie gives a message that is not STUN.
Bytes header(std::uint16_t type, std::size_t length, std::uint32_t cookie = kMagicCookie) {
  Bytes out = {static_cast<std::uint8_t>(type >> 8),    static_cast<std::uint8_t>(type),
               static_cast<std::uint8_t>(length >> 8),  static_cast<std::uint8_t>(length),
               static_cast<std::uint8_t>(cookie >> 24), static_cast<std::uint8_t>(cookie >> 16),
               static_cast<std::uint8_t>(cookie >> 8),  static_cast<std::uint8_t>(cookie)};
  out.insert(out.end(), ID.begin(), ID.end());
  return out;
}

// length_field is written as given, while the padding follows the bytes really present. So {1, 2,
// 3, 4} with a length field of 8 makes an 8-byte attribute that claims 12. The attribute header is
// itself 4 bytes, so padding the whole to a multiple of 4 also pads the value.
Bytes attribute(std::uint16_t type, const Bytes& value, std::size_t length_field) {
  Bytes out = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
               static_cast<std::uint8_t>(length_field >> 8),
               static_cast<std::uint8_t>(length_field)};
  out.insert(out.end(), value.begin(), value.end());
  while (out.size() % 4 != 0) out.push_back(0);
  return out;
}
// The honest form, whose length field is the unpadded size of the value, as STUN requires.
Bytes attribute(std::uint16_t type, const Bytes& value) {
  return attribute(type, value, value.size());
}
// A text value of an exact size, used to stand right at kMaxText and one byte over it.
Bytes text_attribute(std::uint16_t type, std::size_t size) {
  return attribute(type, Bytes(size, 'x'));
}

// A Binding success response carrying `attributes`.
Bytes message(const Bytes& attributes) {
  return header(0x0101, attributes.size()) + attributes;
}

// `m` with its length field covering all of it.
Bytes with_length(Bytes m) {
  // Bytes 2 and 3 hold the length, which leaves out the header. `m` must hold at least a full
  // header, or the subtraction wraps around.
  m[2] = static_cast<std::uint8_t>((m.size() - kHeaderSize) >> 8);
  m[3] = static_cast<std::uint8_t>(m.size() - kHeaderSize);
  return m;
}

// `m` with a correct FINGERPRINT appended.
Bytes fingerprinted(Bytes m) {
  // The 8 added bytes are the FINGERPRINT attribute itself: 4 of header and 4 of CRC. The length
  // must count it before the CRC is taken, because the CRC covers the header and the receiver
  // computes it over the final length.
  const std::size_t length = m.size() - kHeaderSize + 8;
  m[2] = static_cast<std::uint8_t>(length >> 8);
  m[3] = static_cast<std::uint8_t>(length);
  // XORing the CRC with this constant is part of how STUN defines FINGERPRINT.
  const std::uint32_t crc = crc32(m) ^ 0x5354554E;
  return m + attribute(attr::kFingerprint,
                       {static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                        static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)});
}

// 0x0258 is 2 * 256 + 88 = 600 seconds.
const Bytes LIFETIME_600 = attribute(attr::kLifetime, {0, 0, 0x02, 0x58});
// Only the 20-byte size is right; the value matches no message. That is enough for decode, which
// looks at the attribute's size and place and leaves the HMAC to verify_integrity.
const Bytes INTEGRITY = attribute(attr::kMessageIntegrity, Bytes(20, 0xAA));
const Bytes XOR_V4 = attribute(attr::kXorPeerAddress, {0, 1, 0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43});

Bytes without_last(Bytes b) {
  b.pop_back();
  return b;
}

// `at` counts from the start of the datagram and must lie inside it.
Bytes flipped(Bytes b, std::size_t at) {
  b[at] ^= 0x01;
  return b;
}

// A datagram and the one error it must produce. The datagram is owned, so cases can be put
// together from temporaries.
struct BadCase {
  const char* name;
  Bytes datagram;
  DecodeError error;
  friend void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }
};

class Refuses : public ::testing::TestWithParam<BadCase> {};

// The exact error matters as well as the refusal, since it shows which check stopped the message.
// A datagram broken in a second way could pass for the wrong reason, so each case should break one
// rule.
TEST_P(Refuses, WithTheMatchingError) {
  const Decoded d = decode(GetParam().datagram);
  EXPECT_FALSE(d.message);
  EXPECT_EQ(d.error, GetParam().error);
}

// Flip offsets: message(XOR_V4) is 20 + 12 = 32 bytes, so the FINGERPRINT value fills 36 to 39 and
// flipping 39 damages the stored CRC. Byte 30 of the RFC response is inside its SOFTWARE text, so
// there the covered data changes instead. Error classes run from 3 to 6 and numbers stop at 99. A
// later duplicate is still checked for form, although only the first one is kept.
INSTANTIATE_TEST_SUITE_P(
    Malformed, Refuses,
    ::testing::Values(
        BadCase{"empty", {}, DecodeError::not_stun},
        BadCase{"truncated_header", without_last(header(0x0001, 0)), DecodeError::not_stun},
        BadCase{"top_bits_set", header(0x8001, 0), DecodeError::not_stun},
        BadCase{"channel_data_bits", header(0x4001, 0), DecodeError::not_stun},
        BadCase{"bad_cookie", header(0x0001, 0, 0x2112A443), DecodeError::not_stun},
        BadCase{"length_not_multiple_of_4", header(0x0001, 2) + Bytes{0, 0},
                DecodeError::bad_length},
        BadCase{"length_beyond_datagram", header(0x0001, 16) + LIFETIME_600,
                DecodeError::bad_length},
        BadCase{"length_short_of_datagram", header(0x0001, 0) + LIFETIME_600,
                DecodeError::bad_length},
        BadCase{"attribute_past_end", message(attribute(attr::kSoftware, {1, 2, 3, 4}, 8)),
                DecodeError::bad_attribute},
        BadCase{"attribute_padding_past_end", message(attribute(attr::kSoftware, {1, 2, 3, 4}, 5)),
                DecodeError::bad_attribute},
        BadCase{"attribute_length_max", message(attribute(attr::kData, {1, 2, 3, 4}, 0xFFFF)),
                DecodeError::bad_attribute},
        BadCase{"xor_family_3",
                message(attribute(attr::kXorMappedAddress, {0, 3, 0, 1, 1, 2, 3, 4})),
                DecodeError::bad_attribute},
        BadCase{"xor_v4_with_v6_length",
                message(attribute(attr::kXorRelayedAddress, Bytes{0, 1, 0, 1} + Bytes(16, 7))),
                DecodeError::bad_attribute},
        BadCase{"xor_v6_with_v4_length",
                message(attribute(attr::kXorPeerAddress, {0, 2, 0, 1, 1, 2, 3, 4})),
                DecodeError::bad_attribute},
        BadCase{"xor_too_short", message(attribute(attr::kXorMappedAddress, {0, 1})),
                DecodeError::bad_attribute},
        BadCase{"mapped_family_0",
                message(attribute(attr::kMappedAddress, {0, 0, 0, 1, 1, 2, 3, 4})),
                DecodeError::bad_attribute},
        BadCase{"lifetime_8_bytes", message(attribute(attr::kLifetime, Bytes(8, 0))),
                DecodeError::bad_attribute},
        BadCase{"channel_number_2_bytes", message(attribute(attr::kChannelNumber, {0x40, 0})),
                DecodeError::bad_attribute},
        BadCase{"error_code_3_bytes", message(attribute(attr::kErrorCode, {0, 0, 4})),
                DecodeError::bad_attribute},
        BadCase{"error_class_2", message(attribute(attr::kErrorCode, {0, 0, 2, 0})),
                DecodeError::bad_attribute},
        BadCase{"error_class_7", message(attribute(attr::kErrorCode, {0, 0, 7, 0})),
                DecodeError::bad_attribute},
        BadCase{"error_number_100", message(attribute(attr::kErrorCode, {0, 0, 4, 100})),
                DecodeError::bad_attribute},
        BadCase{"realm_too_long", message(text_attribute(attr::kRealm, kMaxText + 1)),
                DecodeError::bad_attribute},
        BadCase{"nonce_too_long", message(text_attribute(attr::kNonce, kMaxText + 1)),
                DecodeError::bad_attribute},
        BadCase{"username_too_long", message(text_attribute(attr::kUsername, kMaxText + 1)),
                DecodeError::bad_attribute},
        BadCase{"requested_transport_2_bytes",
                message(attribute(attr::kRequestedTransport, {17, 0})), DecodeError::bad_attribute},
        BadCase{"integrity_16_bytes", message(attribute(attr::kMessageIntegrity, Bytes(16, 0))),
                DecodeError::bad_attribute},
        BadCase{"malformed_duplicate", message(LIFETIME_600 + attribute(attr::kLifetime, {0, 0})),
                DecodeError::bad_attribute},
        BadCase{"attribute_after_integrity", message(INTEGRITY + LIFETIME_600),
                DecodeError::bad_order},
        BadCase{"unknown_after_integrity", message(INTEGRITY + attribute(0x8030, {1, 2, 3, 4})),
                DecodeError::bad_order},
        BadCase{"integrity_twice", message(INTEGRITY + INTEGRITY), DecodeError::bad_order},
        BadCase{"fingerprint_wrong", flipped(fingerprinted(message(XOR_V4)), 39),
                DecodeError::bad_fingerprint},
        BadCase{"fingerprint_not_last", with_length(fingerprinted(message(XOR_V4)) + LIFETIME_600),
                DecodeError::bad_fingerprint},
        BadCase{"fingerprint_8_bytes", message(attribute(attr::kFingerprint, Bytes(8, 0))),
                DecodeError::bad_fingerprint},
        BadCase{"rfc_response_changed", flipped(SAMPLE_IPV4_RESPONSE, 30),
                DecodeError::bad_fingerprint}),
    [](const auto& info) { return std::string(info.param.name); });

struct GoodCase {
  const char* name;
  Bytes datagram;
  friend void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }
};

// The counterpart of Refuses: input close to a limit, or odd but allowed, that a stricter decoder
// would wrongly drop.
class Accepts : public ::testing::TestWithParam<GoodCase> {};

TEST_P(Accepts, AtTheEdges) {
  const Decoded d = decode(GetParam().datagram);
  EXPECT_TRUE(d.message) << static_cast<int>(d.error);
}

// The text cases hold exactly kMaxText bytes, one fewer than the refused ones. Padding bytes and
// the last two bytes of CHANNEL-NUMBER may hold anything, because receivers ignore them.
// FINGERPRINT may follow MESSAGE-INTEGRITY, while the other attributes tried there give bad_order.
INSTANTIATE_TEST_SUITE_P(
    Edges, Accepts,
    ::testing::Values(
        GoodCase{"no_attributes", header(0x0001, 0)},
        GoodCase{"realm_at_limit", message(text_attribute(attr::kRealm, kMaxText))},
        GoodCase{"nonce_at_limit", message(text_attribute(attr::kNonce, kMaxText))},
        GoodCase{"username_at_limit", message(text_attribute(attr::kUsername, kMaxText))},
        GoodCase{"padding_not_zero", message(Bytes{0x80, 0x22, 0, 1, 'x', 0xFF, 0xFF, 0xFF})},
        GoodCase{"channel_number_reserved_bits",
                 message(attribute(attr::kChannelNumber, {0x40, 0, 0xFF, 0xFF}))},
        GoodCase{"mapped_address_v6",
                 message(attribute(attr::kMappedAddress, Bytes{0, 2, 0, 1} + Bytes(16, 1)))},
        GoodCase{"empty_data", message(attribute(attr::kData, {}))},
        GoodCase{"integrity_then_fingerprint", fingerprinted(message(XOR_V4 + INTEGRITY))}),
    [](const auto& info) { return std::string(info.param.name); });

// A raw 16-bit message type beside the method and class it must split into.
struct TypeCase {
  const char* name;
  std::uint16_t type;
  Method method;
  Class klass;
  friend void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }
};

class MessageType : public ::testing::TestWithParam<TypeCase> {};

// The class bits sit between the method's: decoding splits them apart and
// the builder puts them back.
TEST_P(MessageType, SplitsAndJoinsMethodAndClass) {
  // The class sits in bits 4 and 8 of the type, and the method fills the rest. 0x0113 has both
  // class bits set, which is an error, and what remains is 3, allocate. Method bits from 7 up move
  // two places, so type 0x0200 is method 0x080.
  const TypeCase& c = GetParam();
  const Decoded d = decode(header(c.type, 0));
  ASSERT_TRUE(d.message);
  EXPECT_EQ(d.message->method, c.method);
  EXPECT_EQ(d.message->klass, c.klass);
  // Comparing whole headers also checks that the builder writes the cookie, the transaction id and
  // a zero length when there are no attributes.
  EXPECT_EQ(Builder(c.method, c.klass, ID).finish(nullptr, false), header(c.type, 0));
}

// A method with no name in the enum is kept as its number instead of being refused, so the caller
// must expect values outside the list. 0x3FFF sets all 14 bits a STUN type may use; the top two
// must be zero.
INSTANTIATE_TEST_SUITE_P(
    Types, MessageType,
    ::testing::Values(
        TypeCase{"binding_request", 0x0001, Method::binding, Class::request},
        TypeCase{"binding_indication", 0x0011, Method::binding, Class::indication},
        TypeCase{"binding_success", 0x0101, Method::binding, Class::success},
        TypeCase{"binding_error", 0x0111, Method::binding, Class::error},
        TypeCase{"allocate_error", 0x0113, Method::allocate, Class::error},
        TypeCase{"refresh_success", 0x0104, Method::refresh, Class::success},
        TypeCase{"send_indication", 0x0016, Method::send, Class::indication},
        TypeCase{"data_indication", 0x0017, Method::data, Class::indication},
        TypeCase{"create_permission_success", 0x0108, Method::create_permission, Class::success},
        TypeCase{"channel_bind_error", 0x0119, Method::channel_bind, Class::error},
        TypeCase{"unlisted_method_kept", 0x000A, static_cast<Method>(0x00A), Class::request},
        TypeCase{"method_bit_7", 0x0200, static_cast<Method>(0x080), Class::request},
        TypeCase{"all_bits", 0x3FFF, static_cast<Method>(0xFFF), Class::error}),
    [](const auto& info) { return std::string(info.param.name); });

// Repeats four kinds of attribute with different values and expects the first of each. A sender
// therefore cannot replace an earlier value by appending another.
TEST(Decode, FirstOccurrenceCounts) {
  const Bytes datagram =
      message(LIFETIME_600 + attribute(attr::kLifetime, {0, 0, 0, 1}) +
              attribute(attr::kRealm, {'a'}) + attribute(attr::kRealm, {'b'}) + XOR_V4 +
              attribute(attr::kXorPeerAddress, {0, 1, 0, 0, 0, 0, 0, 0}) +
              attribute(attr::kData, {1}) + attribute(attr::kData, {2}));
  const Decoded d = decode(datagram);
  ASSERT_TRUE(d.message);
  EXPECT_EQ(d.message->lifetime, 600u);
  EXPECT_EQ(d.message->realm, "a");
  EXPECT_EQ(d.message->xor_peer, address("192.0.2.1:32853"));
  ASSERT_TRUE(d.message->data);
  EXPECT_EQ(Bytes(d.message->data->begin(), d.message->data->end()), Bytes{1});
  // Offset 80 is the header 20, two LIFETIMEs 16, two REALMs padded to 8 each 16, two addresses
  // 24, and the DATA header 4. Because data points into the datagram, the datagram must outlive
  // the decoded message.
  EXPECT_EQ(d.message->data->data(), datagram.data() + 80);  // a view, not a copy
}

TEST(Decode, KeepsAFewUnknownRequiredAttributes) {
  // 0x0030 is added here and again by the loop, to show that a repeat is listed once. 0x8030 is in
  // the optional range and must not be listed.
  Bytes attributes = attribute(0x0030, {}) + attribute(0x8030, {1, 2, 3, 4});
  // Sixteen required types, twice what is kept. The cap bounds how much a hostile datagram can
  // make the decoder store.
  for (std::uint16_t type = 0x0030; type < 0x0040; ++type)
    attributes = attributes + attribute(type, {});
  // The datagram is a temporary that is gone after this line, so members that view it, such as
  // data, must not be read from `d` here.
  const Decoded d = decode(message(attributes));
  ASSERT_TRUE(d.message);
  // Each once, comprehension-optional ones not at all, and no more than 8.
  EXPECT_EQ(
      d.message->unknown_required,
      (std::vector<std::uint16_t>{0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037}));
}

// An ERROR-CODE value as sent, with the code and the printable reason expected from it.
struct ErrorCase {
  const char* name;
  Bytes value;
  int code;
  std::string reason;
  friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }
};

// Two reserved bytes, the class, the number, then the reason. The code is class * 100 + number, so
// 4 and 38 give 438. Padding is left to whoever wraps the value in an attribute.
Bytes error_value(std::uint8_t klass, std::uint8_t number, std::string_view reason) {
  Bytes out = {0, 0, klass, number};
  out.insert(out.end(), reason.begin(), reason.end());
  return out;
}

class ErrorCodes : public ::testing::TestWithParam<ErrorCase> {};

// The reason comes from the server and ends up in logs: shown safely and
// bounded whatever it holds.
TEST_P(ErrorCodes, CodeAndASafeReason) {
  const Decoded d = decode(message(attribute(attr::kErrorCode, GetParam().value)));
  ASSERT_TRUE(d.message);
  ASSERT_TRUE(d.message->error);
  EXPECT_EQ(d.message->error->code, GetParam().code);
  EXPECT_EQ(d.message->error->reason, GetParam().reason);
  EXPECT_TRUE(utf8::is_valid(d.message->error->reason));
}

// Only the low three bits of the class byte count: 0xFC & 7 = 4, which with 38 gives 438. Control
// characters and bytes that are not UTF-8 come out as visible escapes. A 700-byte reason is cut to
// 128 characters plus an ellipsis, and the message is still accepted.
INSTANTIATE_TEST_SUITE_P(
    Reasons, ErrorCodes,
    ::testing::Values(ErrorCase{"unauthorized", error_value(4, 1, "Unauthorized"), 401,
                                "Unauthorized"},
                      ErrorCase{"lowest", error_value(3, 0, ""), 300, ""},
                      ErrorCase{"highest", error_value(6, 99, ""), 699, ""},
                      ErrorCase{"reserved_bits_ignored", Bytes{0xFF, 0xFF, 0xFC, 38}, 438, ""},
                      ErrorCase{"controls_escaped", error_value(4, 37, "Mismatch\x1b[2J\n"), 437,
                                "Mismatch\\u{1b}[2J\\n"},
                      ErrorCase{"ill_formed_utf8", error_value(5, 8, "Full\xff"), 508, "Full\\xff"},
                      ErrorCase{"long_reason_cut", error_value(4, 86, std::string(700, 'x')), 486,
                                std::string(128, 'x') + "\xE2\x80\xA6"}),
    [](const auto& info) { return std::string(info.param.name); });

// Writes one of each attribute listed and reads them back in a single message. The mix would not
// occur in a real exchange, but neither the builder nor the decoder ties attributes to a method.
TEST(Builder, WritesWhatTheDecoderReads) {
  const TransactionId id = new_transaction_id();
  const Bytes error = error_value(4, 38, "Stale Nonce");
  const Bytes payload = {9, 8, 7, 6, 5};
  Builder builder(Method::allocate, Class::success, id);
  builder.add_xor_address(attr::kXorMappedAddress, address("203.0.113.7:40000"))
      .add_xor_address(attr::kXorRelayedAddress, address("[2001:db8::9]:50000"))
      .add_xor_address(attr::kXorPeerAddress, address("198.51.100.2:3478"))
      .add_u32(attr::kLifetime, 3600)
      .add_channel_number(0x4123)
      .add_bytes(attr::kErrorCode, error)
      .add_text(attr::kRealm, "relay.example")
      .add_text(attr::kNonce, "n0nce")
      .add_text(attr::kUsername, "user")
      .add_requested_transport_udp()
      .add_bytes(attr::kData, payload);
  // `built` has to stay alive while `m` is used, since m.data points into it.
  const Bytes built = std::move(builder).finish(nullptr, false);
  const Decoded d = decode(built);
  ASSERT_TRUE(d.message) << static_cast<int>(d.error);
  const Message& m = *d.message;
  EXPECT_EQ(m.method, Method::allocate);
  EXPECT_EQ(m.klass, Class::success);
  EXPECT_EQ(m.transaction, id);
  EXPECT_EQ(m.xor_mapped, address("203.0.113.7:40000"));
  EXPECT_EQ(m.xor_relayed, address("[2001:db8::9]:50000"));
  EXPECT_EQ(m.xor_peer, address("198.51.100.2:3478"));
  EXPECT_EQ(m.lifetime, 3600u);
  EXPECT_EQ(m.channel, 0x4123);
  ASSERT_TRUE(m.error);
  EXPECT_EQ(m.error->code, 438);
  EXPECT_EQ(m.error->reason, "Stale Nonce");
  EXPECT_EQ(m.realm, "relay.example");
  EXPECT_EQ(m.nonce, "n0nce");
  ASSERT_TRUE(m.data);
  EXPECT_EQ(Bytes(m.data->begin(), m.data->end()), payload);
  // Nothing the builder wrote may look unknown to the decoder, and that includes
  // REQUESTED-TRANSPORT, whose value is not compared through `m`.
  EXPECT_TRUE(m.unknown_required.empty());
  EXPECT_FALSE(m.integrity_at);
  EXPECT_FALSE(m.fingerprinted);
  // REQUESTED-TRANSPORT: protocol 17 (UDP), then three reserved bytes.
  const Bytes transport = hex("0019 0004 11000000");
  // search returns the end iterator when the bytes are missing. The pattern starts with type and
  // length, so it checks the attribute's header as well as its value.
  EXPECT_NE(std::search(built.begin(), built.end(), transport.begin(), transport.end()),
            built.end());
}

class XorAddress : public ::testing::TestWithParam<const char*> {};

// An IPv6 address is XORed with the cookie followed by the transaction id, so the decoder has to
// take the id from the header to undo it. An IPv4 address needs only the cookie.
TEST_P(XorAddress, RoundTrips) {
  const SocketAddress a = address(GetParam());
  Builder builder(Method::send, Class::indication, ID);
  builder.add_xor_address(attr::kXorPeerAddress, a);
  const Bytes built = std::move(builder).finish(nullptr, false);
  // The value is 4 bytes of family and port, then 4 or 16 of address. The message is therefore 32
  // bytes for IPv4 and 44 for IPv6.
  EXPECT_EQ(built.size(), kHeaderSize + 4 + (a.address().is_v4() ? 8 : 20));
  const Decoded d = decode(built);
  ASSERT_TRUE(d.message);
  EXPECT_EQ(d.message->xor_peer, a);
}

// All-zero and all-one addresses put the mask or its inverse on the wire, so a missed XOR shows
// up. The IPv4-mapped address must come back equal to what was sent.
INSTANTIATE_TEST_SUITE_P(Addresses, XorAddress,
                         ::testing::Values("192.0.2.1:32853", "0.0.0.0:1", "255.255.255.255:65535",
                                           "[::1]:1", "[::ffff:10.0.0.1]:443",
                                           "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535"));

class Padding : public ::testing::TestWithParam<std::size_t> {};

// Puts a text and a binary attribute of the same size before a LIFETIME. If the decoder skipped
// the wrong amount of padding, it would misread what comes next.
TEST_P(Padding, IsZeroAndSkipped) {
  const std::size_t size = GetParam();
  const std::string text(size, 'r');
  const Bytes payload(size, 0xDD);
  Builder builder(Method::send, Class::indication, ID);
  builder.add_text(attr::kRealm, text).add_bytes(attr::kData, payload).add_u32(attr::kLifetime, 7);
  const Bytes built = std::move(builder).finish(nullptr, false);
  // Rounds up to a multiple of 4: 5 becomes 8, 4 stays 4 and 0 stays 0.
  const std::size_t padded = (size + 3) / 4 * 4;
  ASSERT_EQ(built.size(), kHeaderSize + 2 * (4 + padded) + 8);
  // With size 5 the realm's padding is at bytes 29 to 31 and the data's at 41 to 43, after a
  // second 4-byte attribute header. Sizes 0 and 4 have no padding, so the loop does not run.
  for (std::size_t i = size; i < padded; ++i) {
    EXPECT_EQ(built[kHeaderSize + 4 + i], 0);
    EXPECT_EQ(built[kHeaderSize + 8 + padded + i], 0);
  }
  const Decoded d = decode(built);
  ASSERT_TRUE(d.message);
  // With size 0 this still requires the realm to be present and empty, which is not the same as
  // missing.
  EXPECT_EQ(d.message->realm, text);
  ASSERT_TRUE(d.message->data);
  EXPECT_EQ(Bytes(d.message->data->begin(), d.message->data->end()), payload);
  EXPECT_EQ(d.message->lifetime, 7u);
}

// Range leaves out its end, so the sizes are 0 to 7 and each remainder modulo 4 comes up twice.
INSTANTIATE_TEST_SUITE_P(Sizes, Padding, ::testing::Range<std::size_t>(0, 8));

struct SealCase {
  const char* name;
  bool integrity;
  bool fingerprint;
  friend void PrintTo(const SealCase& c, std::ostream* os) { *os << c.name; }
};

class Seal : public ::testing::TestWithParam<SealCase> {};

// Covers the four combinations of the two trailing attributes. The decoder must report exactly
// those asked for, and only a sealed message may pass verification.
TEST_P(Seal, IntegrityAndFingerprintAsAsked) {
  const SealCase& c = GetParam();
  const IntegrityKey key = long_term_key("user", "realm", "secret");
  // Differs from `key` in the case of one letter of the password, so the password has to enter the
  // key unchanged.
  const IntegrityKey other = long_term_key("user", "realm", "Secret");
  Builder builder(Method::refresh, Class::request, ID);
  builder.add_u32(attr::kLifetime, 0).add_text(attr::kUsername, "user");
  const Bytes built = std::move(builder).finish(c.integrity ? &key : nullptr, c.fingerprint);
  const Decoded d = decode(built);
  ASSERT_TRUE(d.message) << static_cast<int>(d.error);
  EXPECT_EQ(d.message->fingerprinted, c.fingerprint);
  EXPECT_EQ(d.message->integrity_at.has_value(), c.integrity);
  if (c.integrity) {
    // LIFETIME and USERNAME take 8 bytes each, 4 of header and 4 of value, so the integrity starts
    // at 36.
    EXPECT_EQ(*d.message->integrity_at, kHeaderSize + 8 + 8);
  }
  // With no MESSAGE-INTEGRITY in the message, verification must return false even for the right
  // key. Otherwise a sender could get past it by leaving the attribute out.
  EXPECT_EQ(verify_integrity(built, *d.message, key), c.integrity);
  EXPECT_FALSE(verify_integrity(built, *d.message, other));
}

INSTANTIATE_TEST_SUITE_P(Finish, Seal,
                         ::testing::Values(SealCase{"neither", false, false},
                                           SealCase{"integrity", true, false},
                                           SealCase{"fingerprint", false, true},
                                           SealCase{"both", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A message that cannot be written comes out empty rather than cut.
TEST(Builder, RefusesWhatDoesNotFit) {
  const std::string long_text(kMaxText + 1, 'x');
  const IntegrityKey key{};
  for (const std::uint16_t type : {attr::kUsername, attr::kRealm, attr::kNonce}) {
    Builder builder(Method::allocate, Class::request, ID);
    // The valid attribute added after the refused one must not clear the failure, so callers can
    // chain calls and test only the result of finish.
    builder.add_text(type, long_text).add_u32(attr::kLifetime, 1);
    EXPECT_TRUE(std::move(builder).finish(&key, true).empty());
  }
  Builder too_long(Method::send, Class::indication, ID);
  // 65531 bytes and the 4-byte header come to 65535, which would fit the length field. One byte of
  // padding makes it 65536, and that would wrap to 0 in 16 bits.
  too_long.add_bytes(attr::kData, Bytes(0xFFFF - 4, 0));
  EXPECT_TRUE(std::move(too_long).finish(nullptr, false).empty());
  // The largest DATA that still leaves room for both trailing attributes.
  Builder builder(Method::send, Class::indication, ID);
  // 0xFFFC is the largest multiple of 4 that fits the length field. Taking off the DATA header 4,
  // MESSAGE-INTEGRITY 24 and FINGERPRINT 8 leaves 65496 bytes of payload.
  builder.add_bytes(attr::kData, Bytes(0xFFFC - 4 - 24 - 8, 0));
  const Bytes largest = std::move(builder).finish(&key, true);
  ASSERT_EQ(largest.size(), kHeaderSize + 0xFFFC);
  EXPECT_TRUE(decode(largest).message);
}

// A ChannelData datagram with the channel and payload size expected from it. `payload` is not
// looked at when `channel` is empty.
struct ChannelCase {
  const char* name;
  Bytes datagram;
  std::optional<std::uint16_t> channel;  // empty: not ChannelData
  std::size_t payload = 0;
  friend void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.name; }
};

class ChannelFrames : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(ChannelFrames, DecodeWithinBounds) {
  const ChannelCase& c = GetParam();
  const auto got = decode_channel_data(c.datagram);
  // Stops here if the two disagree, so the early return below is reached only by cases that were
  // rightly refused.
  ASSERT_EQ(got.has_value(), c.channel.has_value());
  if (!got) return;
  EXPECT_EQ(got->channel, *c.channel);
  EXPECT_EQ(got->payload.size(), c.payload);
  // The payload must be a view that starts right after the 4-byte channel header. It is valid only
  // as long as the datagram is.
  EXPECT_EQ(got->payload.data(), c.datagram.data() + kChannelHeader);
}

// Channels run from 0x4000 to 0x4FFF. Bytes after the payload are allowed only as padding up to
// the next multiple of 4: length 5 may carry three, length 0 or 4 none, and length 1 not four.
INSTANTIATE_TEST_SUITE_P(
    Frames, ChannelFrames,
    ::testing::Values(
        ChannelCase{"unpadded", hex("4000 0003 616263"), 0x4000, 3},
        ChannelCase{"padded", hex("4fff 0003 61626300"), 0x4FFF, 3},
        ChannelCase{"empty", hex("4001 0000"), 0x4001, 0},
        ChannelCase{"aligned", hex("4001 0004 01020304"), 0x4001, 4},
        ChannelCase{"three_padding", hex("4001 0005 0102030405 000000"), 0x4001, 5},
        ChannelCase{"too_short", hex("4000 00"), std::nullopt},
        ChannelCase{"channel_below_range", hex("3fff 0000"), std::nullopt},
        ChannelCase{"channel_above_range", hex("5000 0000"), std::nullopt},
        ChannelCase{"stun_message", header(0x0001, 0), std::nullopt},
        ChannelCase{"length_beyond_datagram", hex("4000 0005 01020304"), std::nullopt},
        ChannelCase{"four_padding", hex("4000 0000 00000000"), std::nullopt},
        ChannelCase{"padding_past_multiple", hex("4000 0004 01020304 00"), std::nullopt},
        ChannelCase{"padding_past_multiple_odd", hex("4000 0001 01 00000000"), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The two bytes of 0x0102 differ, so writing the length in the wrong order would show.
TEST(ChannelHeader, WritesWhatDecodes) {
  std::uint8_t head[kChannelHeader];
  write_channel_header(0x4ABC, 0x0102, head);
  EXPECT_EQ(Bytes(head, head + kChannelHeader), hex("4abc 0102"));
  Bytes frame(head, head + kChannelHeader);
  // The payload is 258 bytes, not a multiple of 4, and is sent without padding, which the decoder
  // accepts.
  frame.resize(kChannelHeader + 0x0102, 0x5A);
  const auto got = decode_channel_data(frame);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->channel, 0x4ABC);
  EXPECT_EQ(got->payload.size(), 0x0102u);
}

// A datagram and the framing its first byte must select.
struct FramingCase {
  const char* name;
  Bytes datagram;
  Framing framing;
  friend void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }
};

class Classify : public ::testing::TestWithParam<FramingCase> {};

// Most cases hold a single byte, so classify must decide without reading further. Its answer only
// picks a decoder: a lone 0x00 counts as stun here, yet decode would refuse it as too short.
TEST_P(Classify, ByFirstByte) {
  EXPECT_EQ(classify(GetParam().datagram), GetParam().framing);
}

// The cases sit on the range edges: 0x00 to 0x3F is stun, 0x40 to 0x4F is channel_data, and the
// values tried above that are other. An empty datagram has no first byte to read and is also
// other.
INSTANTIATE_TEST_SUITE_P(
    FirstBytes, Classify,
    ::testing::Values(FramingCase{"empty", {}, Framing::other},
                      FramingCase{"stun_lowest", {0x00}, Framing::stun},
                      FramingCase{"stun_highest", {0x3F}, Framing::stun},
                      FramingCase{"channel_lowest", {0x40}, Framing::channel_data},
                      FramingCase{"channel_highest", {0x4F}, Framing::channel_data},
                      FramingCase{"reserved_channel", {0x50}, Framing::other},
                      FramingCase{"quic_long_header", {0xC0}, Framing::other}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace devlink::p2p::detail::stun
