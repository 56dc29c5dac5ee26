// Delta::parse: the two accepted forms and what the strict reader refuses.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devlink/client/digest.hpp"
#include "digest_test_support.hpp"

namespace devlink::client {
namespace {

using testing::CaseName;
using testing::compact;
using testing::PrintTo;  // found by argument-dependent lookup for the table rows

struct AcceptedCase {
  std::string name;
  std::string text;
  std::uint64_t version;
  std::uint64_t from;
  std::string turns;  // JSON array
};

class DeltaAccepted : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(DeltaAccepted, DecodesVersionFromAndTurns) {
  const AcceptedCase& c = GetParam();
  const auto delta = Delta::parse(c.text);
  ASSERT_TRUE(delta.has_value()) << delta.error().text;
  EXPECT_EQ(delta->version, c.version);
  EXPECT_EQ(delta->from, c.from);
  EXPECT_EQ(nlohmann::json(delta->turns).dump(), compact(c.turns));
}

// The tables of cases are laid out by hand, one case to a line where it fits.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    digest_delta, DeltaAccepted,
    ::testing::Values(
        AcceptedCase{"Object", R"({"version":1,"from":0,"turns":[]})", 1, 0, "[]"},
        AcceptedCase{"AnyOrder", R"({"turns":[{"input_seq":1}],"from":2,"version":3})", 3, 2,
                     R"([{"input_seq":1}])"},
        // Names of the record's members deeper down are not the record's.
        AcceptedCase{"UnknownMembersIgnored",
                     R"({"x":{"version":"no","from":[-1]},"version":1,"y":null,"from":0,)"
                     R"("turns":[{"version":2.5,"from":"a","turns":null}],"z":[1,{"turns":0}]})",
                     1, 0, R"([{"version":2.5,"from":"a","turns":null}])"},
        AcceptedCase{"ArrayForm", "[1,0,[]]", 1, 0, "[]"},
        AcceptedCase{"Maximum", R"({"version":18446744073709551615,"from":18446744073709551615,"turns":[]})",
                     18446744073709551615ULL, 18446744073709551615ULL, "[]"},
        // Turns keep every value exactly as written, numbers' kinds included.
        AcceptedCase{"TurnsKeptAsWritten",
                     R"({"version":1,"from":0,"turns":[1,-2,3.0,"s",null,true,{},[],)"
                     R"({"b":[{"c":{}}],"a":18446744073709551616}]})",
                     1, 0,
                     R"([1,-2,3.0,"s",null,true,{},[],{"a":18446744073709551616,"b":[{"c":{}}]}])"},
        AcceptedCase{"Whitespace", " \n{ \"version\" : 1 ,\t\"from\":0,\"turns\":[ ] }\r\n ", 1,
                     0, "[]"}),
    CaseName{});

struct RejectedCase {
  std::string name;
  std::string text;
  std::vector<std::string> message_parts;  // each must appear in the error
};

class DeltaRejected : public ::testing::TestWithParam<RejectedCase> {};

TEST_P(DeltaRejected, NamesTheProblemAndWhere) {
  const RejectedCase& c = GetParam();
  const auto delta = Delta::parse(c.text);
  ASSERT_FALSE(delta.has_value());
  const std::string& text = delta.error().text;
  EXPECT_EQ(text.rfind("bad delta: ", 0), 0u) << text;
  EXPECT_NE(text.find("line "), std::string::npos) << text;
  for (const std::string& part : c.message_parts) {
    EXPECT_NE(text.find(part), std::string::npos) << "no \"" << part << "\" in: " << text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    digest_delta, DeltaRejected,
    ::testing::Values(
        RejectedCase{"NotJson", "{version:1}", {"parse error"}},
        RejectedCase{"Empty", "", {"parse error"}},
        RejectedCase{"TrailingText", R"({"version":1,"from":0,"turns":[]} x)", {"end of input"}},
        RejectedCase{"TwoValues", "[1,0,[]][1,0,[]]", {"end of input"}},
        RejectedCase{"MissingVersion", R"({"from":0,"turns":[]})", {"missing field `version`"}},
        RejectedCase{"MissingFrom", R"({"version":1,"turns":[]})", {"missing field `from`"}},
        RejectedCase{"MissingTurns", R"({"version":1,"from":0})", {"missing field `turns`"}},
        RejectedCase{"DuplicateSameValue", R"({"version":1,"version":1,"from":0,"turns":[]})",
                     {"duplicate field `version`"}},
        RejectedCase{"DuplicateTurns", R"({"version":1,"from":0,"turns":[],"turns":[1]})",
                     {"duplicate field `turns`"}},
        RejectedCase{"VersionString", R"({"version":"1","from":0,"turns":[]})",
                     {"invalid type", "version"}},
        RejectedCase{"VersionNegative", R"({"version":-1,"from":0,"turns":[]})",
                     {"invalid value", "-1", "version"}},
        RejectedCase{"VersionMinusZero", R"({"version":-0,"from":0,"turns":[]})",
                     {"-0", "version"}},
        RejectedCase{"VersionFraction", R"({"version":1.0,"from":0,"turns":[]})",
                     {"floating point `1.0`", "version"}},
        RejectedCase{"VersionExponent", R"({"version":1e0,"from":0,"turns":[]})",
                     {"floating point `1e0`", "version"}},
        RejectedCase{"VersionAboveMaximum", R"({"version":18446744073709551616,"from":0,"turns":[]})",
                     {"18446744073709551616", "out of range", "version"}},
        RejectedCase{"VersionFarBelowMinimum",
                     R"({"version":-99999999999999999999,"from":0,"turns":[]})",
                     {"-99999999999999999999", "out of range"}},
        RejectedCase{"FromNull", R"({"version":1,"from":null,"turns":[]})",
                     {"invalid type: null", "from"}},
        RejectedCase{"FromBoolean", R"({"version":1,"from":true,"turns":[]})", {"from"}},
        RejectedCase{"FromObject", R"({"version":1,"from":{},"turns":[]})", {"object", "from"}},
        RejectedCase{"TurnsNull", R"({"version":1,"from":0,"turns":null})",
                     {"invalid type: null", "turns"}},
        RejectedCase{"TurnsObject", R"({"version":1,"from":0,"turns":{}})", {"object", "turns"}},
        RejectedCase{"TurnsNumber", R"({"version":1,"from":0,"turns":3})", {"turns"}},
        RejectedCase{"ArrayEmpty", "[]", {"invalid length 0", "struct Delta with 3 elements"}},
        RejectedCase{"ArrayShort", "[1,0]", {"invalid length 2", "struct Delta with 3 elements"}},
        RejectedCase{"ArrayLong", "[1,0,[],4]", {"more than 3 elements"}},
        RejectedCase{"ArrayWrongTypes", R"([1,[],0])", {"invalid type: array", "from"}},
        RejectedCase{"RootNull", "null", {"expected struct Delta"}},
        RejectedCase{"RootNumber", "3", {"expected struct Delta"}},
        RejectedCase{"CutInsideTurns", R"({"version":1,"from":0,"turns":[{"a":)", {"parse error"}},
        RejectedCase{"NumberTooLargeForDouble", R"({"version":1,"from":0,"turns":[1e999]})",
                     {"1e999"}}),
    CaseName{});

// A few whole messages, to pin down where the line and column point: at the
// last character of the offending token, the closing brace for a missing
// member.
TEST(digest_delta, ErrorMessagesPointAtTheToken) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"version":"1","from":0,"turns":[]})",
       "bad delta: invalid type: string \"1\", expected an unsigned 64-bit integer for `version` "
       "at line 1, column 14"},
      {R"({"version":-1,"from":0,"turns":[]})",
       "bad delta: invalid value: integer `-1`, expected an unsigned 64-bit integer for `version` "
       "at line 1, column 13"},
      {"{\"version\":1,\n \"from\":0,\n \"from\":1,\"turns\":[]}",
       "bad delta: duplicate field `from` at line 3, column 7"},
      {"{\n  \"version\": 1,\n  \"from\": 0\n}",
       "bad delta: missing field `turns` at line 4, column 1"},
      {"[1,0]", "bad delta: invalid length 2, expected struct Delta with 3 elements at line 1, column 5"},
      {"[1,0,[],4]",
       "bad delta: invalid length: more than 3 elements, expected struct Delta with 3 elements at "
       "line 1, column 9"},
      {"[7]", "bad delta: invalid length 1, expected struct Delta with 3 elements at line 1, column 3"},
  };
  // clang-format on
  for (const auto& c : cases) {
    const auto delta = Delta::parse(c.text);
    ASSERT_FALSE(delta.has_value()) << c.text;
    EXPECT_EQ(delta.error().text, c.error);
  }
}

}  // namespace
}  // namespace devlink::client
