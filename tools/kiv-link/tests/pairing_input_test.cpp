// The pairing input: the host's address from a record or IP:PORT, checked
// against the payload's node; the payload's token never quoted.

#include "pairing_input.hpp"

#include <gtest/gtest.h>

namespace kiv_link {
namespace {

// Both are well-formed identifiers and differ, so a record for kOther is refused for the mismatch
// and not for its shape.
const std::string kNode = "1111111111111111111111111111111111111111111111111111111111111111";
const std::string kOther = "2222222222222222222222222222222222222222222222222222222222222222";

// Returned by value, so a test can spoil one field of its own copy. The values are positional and
// must keep the order of QrPayload's fields.
devlink::proto::QrPayload payload() {
  return {1, kNode, "mobile-gw", "SECRET-token"};
}

struct AddrCase {
  const char* name;
  std::string addr;
  // The record taken, as JSON; empty when refused.
  std::string record;
  // Read only when `record` is empty. Accepted cases still spell it out where they need to reach
  // `lookup_set` after it.
  bool bad_input = true;    // for a refusal
  bool lookup_set = false;  // DEVLINK_LOOKUP names a zone
  friend void PrintTo(const AddrCase& c, std::ostream* os) { *os << c.name; }
};

class HostAddress : public ::testing::TestWithParam<AddrCase> {};

TEST_P(HostAddress, IsTakenOnlyForThePayloadsNode) {
  auto got = host_address(GetParam().addr, payload(), GetParam().lookup_set);
  if (!GetParam().record.empty()) {
    ASSERT_TRUE(got) << got.error().text;
    // Compared as text, so key order, spacing and the explicit "relay":null all count.
    EXPECT_EQ(got->to_json(), GetParam().record);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().bad_input, GetParam().bad_input) << got.error().text;
  }
}

// Must stay below kNode: strings at namespace scope are initialized in order of definition within
// a file.
const std::string kRecord = R"({"id":")" + kNode + R"(","relay":null,"addrs":["127.0.0.1:4433"]})";

INSTANTIATE_TEST_SUITE_P(
    Addresses, HostAddress,
    ::testing::Values(
        AddrCase{"beacon_record", kRecord, kRecord},
        AddrCase{"record_with_blanks_around", " \t" + kRecord + "\n", kRecord},
        AddrCase{"ipv4_port", "127.0.0.1:4433", kRecord},
        AddrCase{"ipv6_port", "[::1]:4433",
                 R"({"id":")" + kNode + R"(","relay":null,"addrs":["[::1]:4433"]})"},
        AddrCase{"record_of_another_node",
                 R"({"id":")" + kOther + R"(","relay":null,"addrs":["127.0.0.1:4433"]})", "",
                 false},
        AddrCase{"host_name", "localhost:4433", ""}, AddrCase{"no_port", "127.0.0.1", ""},
        AddrCase{"record_cut_short", R"({"id":")" + kNode, ""}, AddrCase{"empty", "", ""},
        // Without --addr the identifier alone: each dial looks the host up.
        AddrCase{"none_with_lookup", "", R"({"id":")" + kNode + R"(","relay":null,"addrs":[]})",
                 true, true},
        AddrCase{"record_with_lookup", kRecord, kRecord, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The table checks only `bad_input` for this refusal; the wording is pinned here.
TEST(HostAddress, RefusalNamesBothNodes) {
  auto got = host_address(R"({"id":")" + kOther + R"(","relay":null,"addrs":["127.0.0.1:4433"]})",
                          payload(), false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "refused: the address record is for node " + kOther +
                                  " but the pairing payload is for node " + kNode +
                                  "; nothing was sent");
}

// The address is well formed and lookup is on, which leaves the node "ABC" as the only ground for
// refusal.
TEST(HostAddress, PayloadNodeMustBeAnIdentifier) {
  devlink::proto::QrPayload odd = payload();
  odd.node = "ABC";
  auto got = host_address("127.0.0.1:4433", odd, true);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().bad_input);
}

// The line feed after the closing brace must be accepted, as a saved or piped payload ends with
// one.
TEST(DecodePayload, TakesWhatPairCodePrints) {
  auto got = decode_payload(R"({"v":1,"node":")" + kNode +
                            R"(","endpoint":"mobile-gw","token":"SECRET-token"})"
                            "\n");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, payload());
}

}  // namespace
}  // namespace kiv_link
