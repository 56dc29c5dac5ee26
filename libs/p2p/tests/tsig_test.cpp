// TSIG: the request's MAC and RR checked against bytes and an HMAC computed
// here, and answers signed here the way a server signs them, then changed in
// the ways verification must notice.

#include "lookup/tsig.hpp"

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gnutls/crypto.h>
#include <gtest/gtest.h>

#include "wire_bytes.hpp"

namespace devlink::p2p::detail::dns {
namespace {

using wire::Bytes;
using wire::bytes_of;
using wire::hex;
using wire::operator+;

Bytes be(std::uint64_t v, int bytes) {
  Bytes out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

Bytes hmac_sha256(const Bytes& secret, const Bytes& data) {
  Bytes mac(32);
  EXPECT_EQ(gnutls_hmac_fast(GNUTLS_MAC_SHA256, secret.data(), secret.size(), data.data(),
                             data.size(), mac.data()),
            0);
  return mac;
}

const Bytes SECRET = hex("6b1d4f0e8a2c3b5d7e9f0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f");
const TsigKey kKey{"HostKey", SECRET};  // signs as "hostkey": names are hashed in lowercase
const std::uint64_t NOW = 1700000000;   // 0x6553f100
const Bytes KEY_WIRE = hex("07 686f73746b6579 00");
const Bytes SHA256_WIRE = hex("0b 686d61632d736861323536 00");

Bytes update_request() {
  const std::vector<std::string> strings = {"v=1", "ts=1700000000"};
  return *build_txt_update(0x4d2e, "nodes.test", "host.nodes.test", strings, 60).bytes;
}

TEST(TsigSign, AppendsTheRrAndReturnsItsMac) {
  const Bytes unsigned_request = update_request();
  Bytes request = unsigned_request;
  const auto mac = tsig_sign(request, kKey, NOW, 300);
  ASSERT_TRUE(mac);

  // The MAC covers the message as it was, then the variables: key name,
  // class ANY, TTL 0, algorithm, time, fudge, error 0, no other data.
  const Bytes expected_mac =
      hmac_sha256(SECRET, unsigned_request + KEY_WIRE + hex("00ff 00000000") + SHA256_WIRE +
                              hex("00006553f100 012c 0000 0000"));
  EXPECT_EQ(Bytes(mac->begin(), mac->end()), expected_mac);

  Bytes expected = unsigned_request;
  expected[11] = 1;  // ARCOUNT
  expected = expected + KEY_WIRE + hex("00fa 00ff 00000000 003d") + SHA256_WIRE +
             hex("00006553f100 012c 0020") + expected_mac + hex("4d2e 0000 0000");
  EXPECT_EQ(request, expected);

  const Parsed parsed = parse_message(request);
  ASSERT_TRUE(parsed.message);
  ASSERT_EQ(parsed.message->additional.size(), 1u);
  EXPECT_EQ(parsed.message->additional[0].offset, unsigned_request.size());
}

TEST(TsigSign, RefusesWhatCannotBeSigned) {
  const Bytes request = update_request();
  Bytes message = request;
  EXPECT_FALSE(tsig_sign(message, TsigKey{"host key", SECRET}, NOW));
  EXPECT_FALSE(tsig_sign(message, TsigKey{"", SECRET}, NOW));
  EXPECT_FALSE(tsig_sign(message, kKey, std::uint64_t{1} << 48));  // time has 48 bits
  EXPECT_EQ(message, request);
  Bytes full = request;
  full[10] = full[11] = 0xff;
  EXPECT_FALSE(tsig_sign(full, kKey, NOW));
  Bytes short_message(11, 0);
  EXPECT_FALSE(tsig_sign(short_message, kKey, NOW));
}

// How a server signs its answer, written out here: MAC over the request's
// MAC with its length, the answer without the TSIG RR, the variables.
struct Signing {
  bool sign = true;
  std::string key_name = "hostkey";
  Bytes algorithm = SHA256_WIRE;
  Bytes secret = SECRET;
  std::uint64_t time = NOW;
  std::uint16_t fudge = 300;
  std::uint16_t error = 0;
  Bytes other = {};
  std::size_t mac_size = 32;  // 0: empty MAC, as with BADSIG and BADKEY
  std::uint8_t rcode = 0;
  Bytes after_tsig = {};  // an RR appended after the TSIG RR
};

Bytes key_wire(std::string_view name, bool lowercase) {
  Bytes out;
  std::size_t start = 0;
  while (start < name.size()) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    out.push_back(static_cast<std::uint8_t>(dot - start));
    for (std::size_t i = start; i < dot; ++i) {
      out.push_back(static_cast<std::uint8_t>(
          lowercase ? std::tolower(static_cast<unsigned char>(name[i])) : name[i]));
    }
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

Bytes answer_to(const Bytes& request, const Bytes& request_mac, const Signing& s) {
  // QR, opcode UPDATE, the rcode; the zone section echoed.
  Bytes answer = Bytes(request.begin(), request.begin() + 2) + hex("a8") + Bytes{s.rcode} +
                 hex("0001 0000 0000 0000 05 6e6f646573 04 74657374 00 0006 0001");
  if (!s.sign) return answer;
  const Bytes vars = key_wire(s.key_name, true) + hex("00ff 00000000") + s.algorithm +
                     be(s.time, 6) + be(s.fudge, 2) + be(s.error, 2) + be(s.other.size(), 2) +
                     s.other;
  Bytes mac = hmac_sha256(s.secret, be(request_mac.size(), 2) + request_mac + answer + vars);
  mac.resize(s.mac_size);
  const Bytes rdata = s.algorithm + be(s.time, 6) + be(s.fudge, 2) + be(mac.size(), 2) + mac +
                      Bytes(request.begin(), request.begin() + 2) + be(s.error, 2) +
                      be(s.other.size(), 2) + s.other;
  answer = answer + key_wire(s.key_name, false) + hex("00fa 00ff 00000000") + be(rdata.size(), 2) +
           rdata + s.after_tsig;
  answer[11] = s.after_tsig.empty() ? 1 : 2;
  return answer;
}

struct VerifyCase {
  const char* name;
  Signing signing;
  TsigStatus status;
  std::uint16_t error = 0;
  std::optional<std::size_t> flip = {};  // a byte of the answer changed after signing
  std::int64_t clock = 0;                // the verifier's clock minus the signing time
  bool other_request_mac = false;
  friend void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }
};

class TsigVerify : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(TsigVerify, Answers) {
  const VerifyCase& c = GetParam();
  Bytes request = update_request();
  const auto mac = tsig_sign(request, kKey, NOW);
  ASSERT_TRUE(mac);
  Bytes answer = answer_to(request, Bytes(mac->begin(), mac->end()), c.signing);
  if (c.flip) answer[*c.flip] ^= 0x01;
  const Parsed parsed = parse_message(answer);
  ASSERT_TRUE(parsed.message) << describe(parsed.error);

  TsigMac request_mac = *mac;
  if (c.other_request_mac) request_mac[5] ^= 0x80;
  const TsigResult got =
      tsig_verify(answer, *parsed.message, kKey, request_mac,
                  static_cast<std::uint64_t>(static_cast<std::int64_t>(NOW) + c.clock));
  EXPECT_EQ(got.status, c.status);
  EXPECT_EQ(got.error, c.error);
}

// Offsets in the answer: header 12, zone 16 (to 28), TSIG owner 9, fixed
// 10, algorithm 13, time 6, fudge 2, MAC size 2, then the MAC.
constexpr std::size_t kTimeAt = 28 + 9 + 10 + 13;
constexpr std::size_t kMacAt = kTimeAt + 10;
constexpr std::size_t kOriginalIdAt = kMacAt + 32;

INSTANTIATE_TEST_SUITE_P(
    Cases, TsigVerify,
    ::testing::Values(
        VerifyCase{"ok", {}, TsigStatus::ok},
        VerifyCase{"key_name_in_other_case", {.key_name = "HOSTKEY"}, TsigStatus::ok},
        VerifyCase{"other_data_hashed", {.other = hex("00006553f200")}, TsigStatus::ok},
        VerifyCase{"at_fudge_late", {}, TsigStatus::ok, 0, {}, 300},
        VerifyCase{"at_fudge_early", {}, TsigStatus::ok, 0, {}, -300},
        VerifyCase{"server_fudge_counts", {.fudge = 10}, TsigStatus::bad_time, 0, {}, 11},
        VerifyCase{"late", {}, TsigStatus::bad_time, 0, {}, 301},
        VerifyCase{"early", {}, TsigStatus::bad_time, 0, {}, -301},
        // The header's id is not hashed (the original id is): a changed id
        // is the caller's to notice.
        VerifyCase{"answer_id_not_hashed", {}, TsigStatus::ok, 0, 1},
        VerifyCase{"flipped_flags", {}, TsigStatus::bad_mac, 0, 2},
        VerifyCase{"flipped_zone", {}, TsigStatus::bad_mac, 0, 14},
        VerifyCase{"flipped_time", {}, TsigStatus::bad_mac, 0, kTimeAt + 5},
        VerifyCase{"flipped_mac", {}, TsigStatus::bad_mac, 0, kMacAt + 31},
        VerifyCase{"flipped_original_id", {}, TsigStatus::bad_mac, 0, kOriginalIdAt + 1},
        VerifyCase{"other_secret", {.secret = hex("00")}, TsigStatus::bad_mac},
        VerifyCase{"other_request", {}, TsigStatus::bad_mac, 0, {}, 0, true},
        VerifyCase{"truncated_mac", {.mac_size = 16}, TsigStatus::bad_mac},
        VerifyCase{"other_key_name", {.key_name = "otherkey"}, TsigStatus::wrong_key},
        VerifyCase{"other_algorithm",
                   {.algorithm = hex("0b 686d61632d736861353132 00")},
                   TsigStatus::wrong_key},
        // What Knot answers a wrong secret, and an unknown key or a refusal.
        VerifyCase{"badsig",
                   {.error = 16, .mac_size = 0, .rcode = 9},
                   TsigStatus::server_error,
                   kTsigBadsig},
        VerifyCase{"badkey",
                   {.error = 17, .mac_size = 0, .rcode = 9},
                   TsigStatus::server_error,
                   kTsigBadkey},
        VerifyCase{"badtime",
                   {.error = 18, .other = hex("00006553f200"), .rcode = 9},
                   TsigStatus::server_error,
                   kTsigBadtime},
        VerifyCase{"no_tsig", {.sign = false, .rcode = 9}, TsigStatus::unsigned_answer},
        VerifyCase{"tsig_not_last",
                   {.after_tsig = hex("00 0029 04d0 00000000 0000")},
                   TsigStatus::unsigned_answer},
        VerifyCase{
            "tsig_twice",
            {.after_tsig = KEY_WIRE + hex("00fa 00ff 00000000 0010") + SHA256_WIRE + hex("000000")},
            TsigStatus::malformed},
        VerifyCase{"compressed_algorithm", {.algorithm = hex("c00c")}, TsigStatus::malformed}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace devlink::p2p::detail::dns
