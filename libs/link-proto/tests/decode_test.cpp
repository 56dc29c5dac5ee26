#include <ostream>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "devlink/proto/json.hpp"

namespace devlink::proto {
namespace {

struct Accepted {
  const char* name;
  friend void PrintTo(const Accepted& c, std::ostream* os) { *os << c.name; }
  std::string json;
  Response expected;
};

class ResponseAccepted : public ::testing::TestWithParam<Accepted> {};

TEST_P(ResponseAccepted, Decodes) {
  auto decoded = decode_response(GetParam().json);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Responses, ResponseAccepted,
    ::testing::Values(
        Accepted{"pong_with_extra_member", R"({"result":"pong","extra":1})", Pong{}},
        Accepted{"tag_after_the_fields", R"({"endpoint":"mobile-gw","host_version":"v","result":"paired"})",
                 Paired{"mobile-gw", "v"}},
        Accepted{"unknown_members_of_any_type", R"({"result":"error","message":"m","x":[{"y":null}],"z":{}})",
                 Error{"m"}},
        Accepted{"empty_history", R"({"result":"history","entries":[]})", History{}},
        Accepted{"optional_texts_null_or_absent",
                 R"({"result":"drained","entries":[{"ts_ms":3,"from":"a","kind":"k","body":"b","json":null}]})",
                 Drained{{SpoolEntry{std::nullopt, 3, "a", "k", "b", std::nullopt}}}},
        Accepted{"largest_u64", R"({"result":"history","entries":[{"ts_ms":18446744073709551615,"dir":"in","from":"f","body":"b"}]})",
                 History{{HistoryEntry{std::nullopt, UINT64_MAX, Direction::In, "f", "b", std::nullopt}}}},
        Accepted{"whitespace_around_and_trailing_newline", " \t{\"result\" : \"pong\"}\r\n", Pong{}},
        Accepted{"escapes_resolved", R"({"result":"error","message":"\u00e9\ud83d\ude00\n\/"})",
                 Error{"\xc3\xa9\xf0\x9f\x98\x80\n/"}},
        Accepted{"nul_inside_text", R"({"result":"error","message":"a\u0000b"})", Error{std::string("a\0b", 3)}},
        Accepted{"empty_error_message", R"({"result":"error","message":""})", Error{""}},
        Accepted{"false_flag", R"({"result":"send-result","outcome":"queued","success":false})",
                 SendResult{"queued", false}}),
    [](const auto& info) { return info.param.name; });

struct Refused {
  const char* name;
  friend void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }
  std::string json;
  std::string message_part;  // a part of the reader's message that must appear
};

class ResponseRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(ResponseRefused, FailsWithAMessageNamingTheProblem) {
  auto decoded = decode_response(GetParam().json);
  ASSERT_FALSE(decoded) << "decoded a " << decoded->index();
  EXPECT_NE(decoded.error().message.find(GetParam().message_part), std::string::npos)
      << decoded.error().message;
}

INSTANTIATE_TEST_SUITE_P(
    Responses, ResponseRefused,
    ::testing::Values(
        Refused{"missing_host_version", R"({"result":"paired","endpoint":"e"})", "missing field `host_version`"},
        Refused{"null_host_version", R"({"result":"paired","endpoint":"e","host_version":null})",
                "invalid type for `host_version`: expected a string, found null"},
        Refused{"tag_is_case_sensitive", R"({"result":"Pong"})", "unknown variant `Pong`"},
        Refused{"tag_must_be_a_string", R"({"result":1})", "invalid type for `result`"},
        Refused{"tag_missing", R"({"message":"m"})", "missing field `result`"},
        Refused{"tag_twice", R"({"result":"pong","result":"pong"})", "duplicate field `result`"},
        Refused{"field_twice", R"({"result":"history","entries":[],"entries":[]})", "duplicate field `entries`"},
        Refused{"field_twice_in_a_record",
                R"({"result":"drained","entries":[{"ts_ms":1,"ts_ms":1,"from":"a","kind":"k","body":"b"}]})",
                "duplicate field `entries[0].ts_ms`"},
        Refused{"record_missing_ts_ms", R"({"result":"drained","entries":[{"from":"a","kind":"k","body":"b"}]})",
                "missing field `entries[0].ts_ms`"},
        Refused{"negative_u64", R"({"result":"drained","entries":[{"ts_ms":-1,"from":"a","kind":"k","body":"b"}]})",
                "invalid value for `entries[0].ts_ms`"},
        Refused{"minus_zero_u64", R"({"result":"drained","entries":[{"ts_ms":-0,"from":"a","kind":"k","body":"b"}]})",
                "found -0"},
        Refused{"fractional_u64", R"({"result":"drained","entries":[{"ts_ms":1.5,"from":"a","kind":"k","body":"b"}]})",
                "found 1.5"},
        Refused{"integral_float_u64", R"({"result":"drained","entries":[{"ts_ms":1.0,"from":"a","kind":"k","body":"b"}]})",
                "found 1.0"},
        Refused{"exponent_u64", R"({"result":"drained","entries":[{"ts_ms":1e3,"from":"a","kind":"k","body":"b"}]})",
                "found 1e3"},
        Refused{"u64_plus_one", R"({"result":"drained","entries":[{"ts_ms":18446744073709551616,"from":"a","kind":"k","body":"b"}]})",
                "found 18446744073709551616"},
        Refused{"string_u64", R"({"result":"drained","entries":[{"ts_ms":"1","from":"a","kind":"k","body":"b"}]})",
                "invalid type for `entries[0].ts_ms`"},
        Refused{"direction_is_case_sensitive",
                R"({"result":"history","entries":[{"ts_ms":1,"dir":"IN","from":"f","body":"b"}]})",
                "found \"IN\""},
        Refused{"flag_as_string", R"({"result":"send-result","outcome":"q","success":"true"})",
                "expected a boolean"},
        Refused{"list_as_object", R"({"result":"history","entries":{}})", "expected an array"},
        Refused{"record_as_string", R"({"result":"history","entries":["x"]})", "`entries[0]`: expected an object"},
        Refused{"nested_record_error_path",
                R"({"result":"all-history","endpoints":[{"endpoint":"a","entries":[]},{"endpoint":"b","entries":[{"ts_ms":1,"dir":"out","from":"f"}]}]})",
                "missing field `endpoints[1].entries[0].body`"},
        Refused{"not_an_object", R"(["result","pong"])", "expected an object, found an array"},
        Refused{"second_value_after", R"({"result":"pong"} {"result":"pong"})", "syntax error"},
        Refused{"garbage_after", R"({"result":"pong"}x)", "syntax error"},
        Refused{"empty_input", "", "syntax error"},
        Refused{"invalid_utf8", "{\"result\":\"error\",\"message\":\"\xff\"}", "UTF-8"},
        Refused{"lone_surrogate", R"({"result":"error","message":"\ud800"})", "surrogate"}),
    [](const auto& info) { return info.param.name; });

TEST(ResponseDecoding, DeepNestingInIgnoredMembersIsHarmless) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto decoded = decode_response(R"({"result":"pong","x":)" + deep + "}");
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, Response{Pong{}});
}

// Everything the encoder writes decodes to the same value: the host and the
// client speak through these two halves.
TEST(RequestDecoding, EveryVariantRoundTrips) {
  const Request requests[] = {
      Pair{"t", "int-phone"},        Ping{"t"},
      ListEndpoints{"t"},            Send{"t", "star-1", "me", R"({"a":"\"q\"\n"})", "b\xc3\xa9"},
      DigestSnapshot{"t", "e", {}},  DigestSnapshot{"t", "e", 0},
      DigestFollow{"t", "e"},        HistoryFetch{"t", "e", UINT32_MAX},
      HistoryFetchAll{"t", 7},       SpoolDrain{"t", "d"},
  };
  for (const Request& request : requests) {
    auto back = decode_request(encode(request));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, request) << encode(request);
  }
}

struct RequestRefused {
  const char* name;
  friend void PrintTo(const RequestRefused& c, std::ostream* os) { *os << c.name; }
  std::string json;
  std::string message_part;
};

class RequestDecodeFailure : public ::testing::TestWithParam<RequestRefused> {};

TEST_P(RequestDecodeFailure, FailsWithAMessageNamingTheProblem) {
  auto decoded = decode_request(GetParam().json);
  ASSERT_FALSE(decoded);
  EXPECT_NE(decoded.error().message.find(GetParam().message_part), std::string::npos)
      << decoded.error().message;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestDecodeFailure,
    ::testing::Values(
        RequestRefused{"missing_token", R"({"rpc":"ping"})", "missing field `token`"},
        RequestRefused{"unknown_kind", R"({"rpc":"reboot","token":"t"})", "unknown variant `reboot` for `rpc`"},
        RequestRefused{"limit_above_u32", R"({"rpc":"history-fetch-all","token":"t","limit":4294967296})",
                       "invalid value for `limit`"},
        RequestRefused{"response_is_not_a_request", R"({"result":"pong"})", "missing field `rpc`"}),
    [](const auto& info) { return info.param.name; });

TEST(RequestDecoding, IgnoresUnknownMembersAndTakesNullCursorAsAbsent) {
  auto decoded = decode_request(R"({"token":"t","rpc":"digest-snapshot","endpoint":"e","after":null,"v":2})");
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, (Request{DigestSnapshot{"t", "e", std::nullopt}}));
}

struct PayloadCase {
  const char* name;
  friend void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.name; }
  std::string text;
  bool ok;
};

class PairingPayloadDecoding : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(PairingPayloadDecoding, AcceptsOnlyOneWellTypedObject) {
  auto decoded = decode_qr_payload(GetParam().text);
  EXPECT_EQ(decoded.has_value(), GetParam().ok)
      << (decoded ? std::string("decoded") : decoded.error().message);
}

INSTANTIATE_TEST_SUITE_P(
    Payloads, PairingPayloadDecoding,
    ::testing::Values(
        PayloadCase{"plain", R"({"v":1,"node":"n","endpoint":"mobile-gw","token":"t"})", true},
        PayloadCase{"any_order_extra_member", R"({"token":"t","x":[1],"endpoint":"e","node":"n","v":1})", true},
        PayloadCase{"trailing_newline", "{\"v\":1,\"node\":\"n\",\"endpoint\":\"e\",\"token\":\"t\"}\n", true},
        PayloadCase{"version_2_is_for_the_caller", R"({"v":2,"node":"n","endpoint":"e","token":"t"})", true},
        PayloadCase{"second_value", R"({"v":1,"node":"n","endpoint":"e","token":"t"}{})", false},
        PayloadCase{"log_line_before", "starting\n{\"v\":1,\"node\":\"n\",\"endpoint\":\"e\",\"token\":\"t\"}", false},
        PayloadCase{"v_fraction", R"({"v":1.0,"node":"n","endpoint":"e","token":"t"})", false},
        PayloadCase{"v_negative", R"({"v":-1,"node":"n","endpoint":"e","token":"t"})", false},
        PayloadCase{"v_string", R"({"v":"1","node":"n","endpoint":"e","token":"t"})", false},
        PayloadCase{"v_above_u32", R"({"v":4294967296,"node":"n","endpoint":"e","token":"t"})", false},
        PayloadCase{"token_missing", R"({"v":1,"node":"n","endpoint":"e"})", false},
        PayloadCase{"token_null", R"({"v":1,"node":"n","endpoint":"e","token":null})", false},
        PayloadCase{"node_twice", R"({"v":1,"node":"n","node":"m","endpoint":"e","token":"t"})", false}),
    [](const auto& info) { return info.param.name; });

TEST(PairingPayloadDecoding, ReadsEveryField) {
  auto decoded = decode_qr_payload(R"({"v":1,"node":"ab12","endpoint":"mobile-gw","token":"tok"})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (QrPayload{1, "ab12", "mobile-gw", "tok"}));
}

}  // namespace
}  // namespace devlink::proto
