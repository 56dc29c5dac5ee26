// What address lookup decides without a server: which settings it takes, and
// which TXT records it believes.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base64.hpp"
#include "devlink/p2p/lookup.hpp"
#include "lookup/signed_record.hpp"

namespace devlink::p2p::detail {
namespace {

using namespace std::chrono_literals;

// ---- DEVLINK_LOOKUP -------------------------------------------------------

// "c2VjcmV0" is base64 of "secret".
constexpr std::string_view kKey = "key=hmac-sha256:hostkey:c2VjcmV0";

TEST(LookupSetting, TakesEveryField) {
  auto settings =
      parse_lookup_setting("zone=nodes.example.org. update=127.0.0.1:53 " + std::string(kKey) +
                           "\n server=[::1]:5353 server=192.0.2.1:53");
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->zone, "nodes.example.org");
  EXPECT_EQ(format_socket_address(*settings->update_server), "127.0.0.1:53");
  ASSERT_TRUE(settings->key);
  EXPECT_EQ(settings->key->name, "hostkey");
  EXPECT_EQ(std::string(settings->key->secret.begin(), settings->key->secret.end()), "secret");
  ASSERT_EQ(settings->servers.size(), 2u);
  EXPECT_EQ(format_socket_address(settings->servers[1]), "192.0.2.1:53");
}

struct SettingCase {
  const char* name;
  std::string text;
  std::string error;  // empty: accepted
};

class LookupSettingText : public ::testing::TestWithParam<SettingCase> {};

TEST_P(LookupSettingText, IsJudgedWithoutRepeatingTheSecret) {
  auto settings = parse_lookup_setting(GetParam().text);
  if (GetParam().error.empty()) {
    EXPECT_TRUE(settings) << settings.error();
    return;
  }
  ASSERT_FALSE(settings);
  EXPECT_TRUE(settings.error().is(errc::invalid_lookup_setting));
  EXPECT_EQ(settings.error().text, GetParam().error);
  EXPECT_EQ(settings.error().text.find("c2VjcmV0"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LookupSettingText,
    ::testing::Values(
        SettingCase{"resolver_only", "zone=nodes.test", ""},
        SettingCase{"resolver_with_servers", "zone=nodes.test server=127.0.0.1:53535", ""},
        SettingCase{"no_zone", "server=127.0.0.1:53", "DEVLINK_LOOKUP: zone: missing (zone=ZONE)"},
        SettingCase{"zone_twice", "zone=a.test zone=b.test", "DEVLINK_LOOKUP: zone: given twice"},
        SettingCase{"zone_not_a_name", "zone=a..test", "DEVLINK_LOOKUP: zone: not a DNS name"},
        SettingCase{"zone_with_a_space_byte", "zone=a\x01.test",
                    "DEVLINK_LOOKUP: zone: not a DNS name"},
        SettingCase{"update_without_key", "zone=a.test update=127.0.0.1:53",
                    "DEVLINK_LOOKUP: key: update= and key= go together (a publisher needs both)"},
        SettingCase{"key_without_update", "zone=a.test " + std::string(kKey),
                    "DEVLINK_LOOKUP: update: update= and key= go together (a publisher needs "
                    "both)"},
        SettingCase{
            "host_name_server", "zone=a.test server=dns.example:53",
            "DEVLINK_LOOKUP: server: bad socket address \"dns.example:53\": not an ipv4 address"},
        SettingCase{"other_algorithm", "zone=a.test update=127.0.0.1:53 key=hmac-md5:k:c2VjcmV0",
                    "DEVLINK_LOOKUP: key: must be hmac-sha256:NAME:BASE64SECRET"},
        SettingCase{"secret_not_base64", "zone=a.test update=127.0.0.1:53 key=hmac-sha256:k:c2Vj*",
                    "DEVLINK_LOOKUP: key: the secret is not base64"},
        SettingCase{"secret_missing", "zone=a.test update=127.0.0.1:53 key=hmac-sha256:hostkey",
                    "DEVLINK_LOOKUP: key: no :SECRET after the key's name"},
        SettingCase{"unknown_field", "zone=a.test sever=127.0.0.1:53",
                    "DEVLINK_LOOKUP: fields: unknown field (zone=, update=, key=, server=)"},
        SettingCase{"not_a_field", "zone=a.test c2VjcmV0",
                    "DEVLINK_LOOKUP: fields: each is NAME=VALUE (zone=, update=, key=, server=)"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- signed records ------------------------------------------------------

SecretKey fresh_key() {
  auto key = SecretKey::generate();
  EXPECT_TRUE(key);
  return std::move(*key);
}

AddressRecord record_of(const SecretKey& key, std::size_t addresses = 1) {
  AddressRecord record{key.public_id(), {}, {}};
  for (std::size_t i = 0; i < addresses; ++i) {
    record.addrs.emplace_back(
        boost::asio::ip::make_address("2001:db8:1234:5678::" + std::to_string(i + 1)),
        static_cast<unsigned short>(40000 + i));
  }
  return record;
}

const auto SIGNED_AT = std::chrono::system_clock::time_point(1'800'000'000s);

std::vector<std::string_view> views(const std::vector<std::string>& strings) {
  return {strings.begin(), strings.end()};
}

TEST(SignedRecord, RoundTripsAndCutsTheJsonInto255ByteStrings) {
  const SecretKey key = fresh_key();
  const AddressRecord record = record_of(key, 16);
  auto strings = sign_record(key, record, SIGNED_AT);
  ASSERT_TRUE(strings) << strings.error();
  ASSERT_GT(record.to_json().size(), 255u * 2);
  EXPECT_EQ((*strings)[0], "v=1");
  EXPECT_EQ((*strings)[1], "ts=1800000000");
  EXPECT_EQ((*strings)[2].size(), 4 + 88u);
  for (const auto& s : *strings) EXPECT_LE(s.size(), 255u);

  auto found = verify_record(views(*strings), key.public_id());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->record, record);
  EXPECT_EQ(found->signed_at, SIGNED_AT);
}

TEST(SignedRecord, RefusesARecordForAnotherKey) {
  const SecretKey key = fresh_key(), other = fresh_key();
  auto strings = sign_record(key, record_of(other), SIGNED_AT);
  ASSERT_FALSE(strings);
}

// Each case alters a well-signed record's strings.
struct Tampering {
  const char* name;
  void (*alter)(std::vector<std::string>&);
  RecordRejection expected;
};

class SignedRecordTampered : public ::testing::TestWithParam<Tampering> {};

TEST_P(SignedRecordTampered, IsRefused) {
  const SecretKey key = fresh_key();
  auto strings = sign_record(key, record_of(key, 16), SIGNED_AT);
  ASSERT_TRUE(strings);
  GetParam().alter(*strings);
  auto found = verify_record(views(*strings), key.public_id());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignedRecordTampered,
    ::testing::Values(
        Tampering{"another_txt_record", [](auto& s) { s = {"v=spf1 -all"}; },
                  RecordRejection::not_ours},
        Tampering{"newer_time_stamp", [](auto& s) { s[1] = "ts=1800000001"; },
                  RecordRejection::bad_signature},
        Tampering{"address_changed",
                  [](auto& s) { s.back().back() = s.back().back() == '1' ? '2' : '1'; },
                  RecordRejection::bad_signature},
        Tampering{"json_cut_short", [](auto& s) { s.pop_back(); }, RecordRejection::bad_signature},
        Tampering{"signature_of_other_bytes",
                  [](auto& s) { s[2] = "sig=" + base64_encode(std::vector<std::uint8_t>(64, 7)); },
                  RecordRejection::bad_signature},
        Tampering{"short_signature", [](auto& s) { s[2] = "sig=AAAA"; },
                  RecordRejection::malformed},
        Tampering{"time_with_leading_zero", [](auto& s) { s[1] = "ts=01800000000"; },
                  RecordRejection::malformed},
        Tampering{"time_beyond_year_9999", [](auto& s) { s[1] = "ts=253402300800"; },
                  RecordRejection::malformed},
        Tampering{"no_json", [](auto& s) { s.resize(3); }, RecordRejection::malformed},
        Tampering{"fields_swapped", [](auto& s) { std::swap(s[1], s[2]); },
                  RecordRejection::malformed}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SignedRecord, IsCheckedAgainstTheIdentifierAskedFor) {
  // A record its own key signed, published under another identifier's name:
  // the signature is checked with the key asked for, so it fails there.
  const SecretKey key = fresh_key(), asked = fresh_key();
  auto strings = sign_record(key, record_of(key), SIGNED_AT);
  ASSERT_TRUE(strings);
  auto found = verify_record(views(*strings), asked.public_id());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), RecordRejection::bad_signature);
}

}  // namespace
}  // namespace devlink::p2p::detail
