// The address record's JSON form and socket address texts.

#include <gtest/gtest.h>

#include "devlink/p2p/address_record.hpp"

namespace devlink::p2p {
namespace {

// Pins the JSON text of an AddressRecord and the text of a socket address in both directions. Two
// tests build records by hand, print them with to_json and, in the second, read them back with
// from_json. A table then feeds from_json malformed documents and compares whole error texts, and
// a last table does the same for parse_socket_address on its own. Wording and member order are
// part of what is compared, so a reworded message or reordered member fails here.
const std::string ID = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(AddressRecord, EncodesInTheDocumentedForm) {
  AddressRecord r;
  r.id = *EndpointId::parse(ID);
  r.addrs = {*parse_socket_address("127.0.0.1:40123")};
  // Compared as one string, so member order and the absence of spaces count. A record without
  // relays is written with null, not with an empty array, which from_json refuses.
  EXPECT_EQ(r.to_json(), R"({"id":")" + ID + R"(","relay":null,"addrs":["127.0.0.1:40123"]})");
}

TEST(AddressRecord, RoundTripsEveryField) {
  AddressRecord r;
  r.id = *EndpointId::parse(ID);
  // The two addresses of an entry differ only in port, so a form that swapped them or wrote one
  // twice would not compare equal. The IPv6 entry also checks that brackets survive the trip.
  r.relays = {
      {*parse_socket_address("192.0.2.7:3478"), *parse_socket_address("192.0.2.7:49160")},
      {*parse_socket_address("[2001:db8::1]:3478"), *parse_socket_address("[2001:db8::1]:50000")}};
  // Ports 1 and 65535 are the two ends of the accepted range.
  r.addrs = {*parse_socket_address("127.0.0.1:1"), *parse_socket_address("[::1]:65535")};
  auto back = AddressRecord::from_json(r.to_json());
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, r);
  AddressRecord empty;
  empty.id = r.id;
  EXPECT_EQ(*AddressRecord::from_json(empty.to_json()), empty);
}

// One refused document. The error leaves out the "address record: " prefix, which the test body
// puts in front of every row.
struct BadRecord {
  std::string json;
  std::string error;
};

class AddressRecordRejects : public ::testing::TestWithParam<BadRecord> {};

TEST_P(AddressRecordRejects, WithAClearText) {
  auto r = AddressRecord::from_json(GetParam().json);
  ASSERT_FALSE(r) << GetParam().json;
  EXPECT_EQ(r.error().text, "address record: " + GetParam().error) << GetParam().json;
}

// Shared by the six rows whose relay has the wrong shape, from a bare number to an entry with an
// extra member. A well-shaped entry with an unreadable address gets the address's own error
// instead.
const std::string RELAY_SHAPE = R"("relay" must be null or an array of {"server","addr"} objects)";

// Takes raw JSON fragments, not values, so a string argument must bring its own quotes: with(QID,
// "null", "[]") is a valid document, and each row using it spoils one piece.
std::string with(std::string id, std::string relay, std::string addrs) {
  return R"({"id":)" + id + R"(,"relay":)" + relay + R"(,"addrs":)" + addrs + "}";
}
// Built from ID during static initialization, so it must stay below ID in this file.
const std::string QID = "\"" + ID + "\"";

// Long input is cut in the message: the member name shows as the escaped control character, "[2J"
// and 28 k's, which is 32 characters, then an ellipsis. The row with a NUL passes its length,
// since a plain literal would end at the NUL and leave a valid document.
INSTANTIATE_TEST_SUITE_P(
    Table, AddressRecordRejects,
    ::testing::Values(
        BadRecord{"", "not valid json"}, BadRecord{"{", "not valid json"},
        BadRecord{with(QID, "null", "[]") + "x", "not valid json"},
        BadRecord{with(QID, "null", "[]") + std::string("\0x", 2), "not valid json"},
        BadRecord{R"({"id":)" + QID + R"(,"relay":null,"addrs":[],"\u001b[2J)" +
                      std::string(5000, 'k') + R"(":1})",
                  "unknown member \"\\u{1b}[2J" + std::string(28, 'k') + "\xe2\x80\xa6\""},
        BadRecord{"[]", "expected a json object"},
        BadRecord{R"({"relay":null,"addrs":[]})", "missing member \"id\""},
        BadRecord{R"({"id":)" + QID + R"(,"addrs":[]})", "missing member \"relay\""},
        BadRecord{R"({"id":)" + QID + R"(,"relay":null})", "missing member \"addrs\""},
        BadRecord{R"({"id":)" + QID + R"(,"relay":null,"addrs":[],"port":1})",
                  "unknown member \"port\""},
        BadRecord{R"({"id":)" + QID + R"(,"id":)" + QID + R"(,"relay":null,"addrs":[]})",
                  "duplicate member \"id\""},
        BadRecord{with("7", "null", "[]"), "\"id\" must be a string"},
        BadRecord{with("\"abc\"", "null", "[]"),
                  "endpoint id must be 64 lowercase hex digits, got 3 characters"},
        BadRecord{with("\"" + std::string(64, 'F') + "\"", "null", "[]"),
                  "endpoint id has a character other than 0-9a-f at position 0"},
        BadRecord{with(QID, "1", "[]"), RELAY_SHAPE},
        BadRecord{with(QID, "\"relay.example:443\"", "[]"), RELAY_SHAPE},
        BadRecord{with(QID, "[]", "[]"), RELAY_SHAPE},
        BadRecord{with(QID, R"([{"server":"1.2.3.4:5"}])", "[]"), RELAY_SHAPE},
        BadRecord{with(QID, R"([{"server":"1.2.3.4:5","addr":"1.2.3.4:6","x":1}])", "[]"),
                  RELAY_SHAPE},
        BadRecord{with(QID, R"([{"server":"1.2.3.4:5","addr":7}])", "[]"), RELAY_SHAPE},
        BadRecord{with(QID, R"([{"server":"1.2.3.4:5","addr":"1.2.3.4"}])", "[]"),
                  "bad socket address \"1.2.3.4\": no port"},
        BadRecord{with(QID, "null", "\"127.0.0.1:1\""), "\"addrs\" must be an array of strings"},
        BadRecord{with(QID, "null", "[1]"), "\"addrs\" must be an array of strings"},
        BadRecord{with(QID, "null", R"(["127.0.0.1"])"),
                  "bad socket address \"127.0.0.1\": no port"},
        BadRecord{with(QID, "null", R"(["::1:80"])"),
                  "bad socket address \"::1:80\": an ipv6 address must be in brackets"},
        BadRecord{with(QID, "null", R"([")" + std::string(5000, '1') + R"(\n"])"),
                  "bad socket address \"" + std::string(32, '1') + "\xe2\x80\xa6\": no port"}));

struct AddressCase {
  std::string text;
  std::string error;  // empty: valid, and prints back as the same text
};

class SocketAddressText : public ::testing::TestWithParam<AddressCase> {};

TEST_P(SocketAddressText, ParsesStrictly) {
  auto a = parse_socket_address(GetParam().text);
  if (GetParam().error.empty()) {
    ASSERT_TRUE(a) << a.error().text;
    // Valid rows must be spelled the way the formatter prints them, or this comparison fails
    // although parsing succeeded.
    EXPECT_EQ(format_socket_address(*a), GetParam().text);
  } else {
    ASSERT_FALSE(a) << GetParam().text;
    EXPECT_EQ(a.error().text,
              "bad socket address \"" + GetParam().text + "\": " + GetParam().error);
  }
}

// Port 080 is within range as a number but refused for its spelling, as is +80. A host name is not
// looked up: localhost fails as an IPv4 address.
INSTANTIATE_TEST_SUITE_P(
    Table, SocketAddressText,
    ::testing::Values(AddressCase{"127.0.0.1:40123", ""}, AddressCase{"[::1]:1", ""},
                      AddressCase{"[fe80::1]:65535", ""},
                      AddressCase{"10.0.0.1:0", "port must be 1-65535"},
                      AddressCase{"10.0.0.1:65536", "port must be 1-65535"},
                      AddressCase{"10.0.0.1:080", "port must be 1-65535"},
                      AddressCase{"10.0.0.1:+80", "port must be 1-65535"},
                      AddressCase{"10.0.0.1:", "port must be 1-65535"},
                      AddressCase{"10.0.0:80", "not an ipv4 address"},
                      AddressCase{"localhost:80", "not an ipv4 address"},
                      AddressCase{"[127.0.0.1]:80", "not an ipv6 address"},
                      AddressCase{"[::1:80", "an ipv6 address must be in brackets"}));

}  // namespace
}  // namespace devlink::p2p
