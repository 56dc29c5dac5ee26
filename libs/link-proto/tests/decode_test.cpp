/*
 * Feeds JSON text to decode_response, decode_request and decode_qr_payload and checks either the
 * decoded value or a part of the error message. The tables work alike: a struct describes one
 * input and its expected outcome, an empty fixture class carries it as the parameter, a TEST_P
 * body runs the check and an INSTANTIATE_TEST_SUITE_P table lists the inputs. Plain TESTs handle a
 * generated input, a round trip through encode() and comparisons of a single value. The tests
 * share no mutable state, so their order does not matter.
 */
#include <ostream>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "devlink/proto/json.hpp"
#include "devlink/utf8.hpp"

namespace devlink::proto {
namespace {

using namespace std::string_literals;

// One text that must decode, with the exact Response it must become. The name also ends up in the
// test name, where GoogleTest accepts letters, digits and underscores and wants no duplicates
// within a table.
struct Accepted {
  const char* name;
  // GoogleTest finds this overload by argument-dependent lookup when it prints the parameter;
  // without it the struct would appear as a raw byte dump.
  friend void PrintTo(const Accepted& c, std::ostream* os) { *os << c.name; }
  std::string json;
  Response expected;
};

class ResponseAccepted : public ::testing::TestWithParam<Accepted> {};

TEST_P(ResponseAccepted, Decodes) {
  auto decoded = decode_response(GetParam().json);
  // Stops here on failure because the next line dereferences the result, which holds no value
  // then.
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Responses, ResponseAccepted,
    ::testing::Values(
        Accepted{"pong_with_extra_member", R"({"result":"pong","extra":1})", Pong{}},
        Accepted{"tag_after_the_fields",
                 R"({"endpoint":"mobile-gw","host_version":"v","result":"paired"})",
                 Paired{"mobile-gw", "v"}},
        Accepted{"unknown_members_of_any_type",
                 R"({"result":"error","message":"m","x":[{"y":null}],"z":{}})", Error{"m"}},
        Accepted{"empty_history", R"({"result":"history","entries":[]})", History{}},
        Accepted{
            "optional_texts_null_or_absent",
            R"({"result":"drained","entries":[{"ts_ms":3,"from":"a","kind":"k","body":"b","json":null}]})",
            Drained{{SpoolEntry{std::nullopt, 3, "a", "k", "b", std::nullopt}}}},
        Accepted{
            "largest_u64",
            R"({"result":"history","entries":[{"ts_ms":18446744073709551615,"dir":"in","from":"f","body":"b"}]})",
            History{
                {HistoryEntry{std::nullopt, UINT64_MAX, Direction::In, "f", "b", std::nullopt}}}},
        Accepted{"whitespace_around_and_trailing_newline", " \t{\"result\" : \"pong\"}\r\n",
                 Pong{}},
        Accepted{"escapes_resolved", R"({"result":"error","message":"\u00e9\ud83d\ude00\n\/"})",
                 Error{"\xc3\xa9\xf0\x9f\x98\x80\n/"}},
        Accepted{"nul_inside_text", R"({"result":"error","message":"a\u0000b"})",
                 Error{std::string("a\0b", 3)}},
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
  // The index is read only when decoding wrongly succeeded; it is the position of the alternative
  // in the variant, so it tells what the text was taken for.
  ASSERT_FALSE(decoded) << "decoded a " << decoded->index();
  EXPECT_NE(decoded.error().message.find(GetParam().message_part), std::string::npos)
      << decoded.error().message;
}

// Messages name a member by its path with zero-based indexes: in the nested row endpoints[0] has
// no entries and the first entry of endpoints[1] lacks `body`. An unsigned field takes plain
// digits, so -0, 1.0 and 1e3 fail although their values are whole, and the message quotes the
// number as spelled. 18446744073709551616 is 2^64, one more than fits. Rows with a NUL use the `s`
// suffix to keep the literal's full length; a conversion from const char* would stop at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Responses, ResponseRefused,
    ::testing::Values(
        Refused{"missing_host_version", R"({"result":"paired","endpoint":"e"})",
                "missing field `host_version`"},
        Refused{"null_host_version", R"({"result":"paired","endpoint":"e","host_version":null})",
                "invalid type for `host_version`: expected a string, found null"},
        Refused{"tag_is_case_sensitive", R"({"result":"Pong"})", "unknown variant `Pong`"},
        Refused{"tag_must_be_a_string", R"({"result":1})", "invalid type for `result`"},
        Refused{"tag_missing", R"({"message":"m"})", "missing field `result`"},
        Refused{"tag_twice", R"({"result":"pong","result":"pong"})", "duplicate field `result`"},
        Refused{"field_twice", R"({"result":"history","entries":[],"entries":[]})",
                "duplicate field `entries`"},
        Refused{
            "field_twice_in_a_record",
            R"({"result":"drained","entries":[{"ts_ms":1,"ts_ms":1,"from":"a","kind":"k","body":"b"}]})",
            "duplicate field `entries[0].ts_ms`"},
        Refused{"record_missing_ts_ms",
                R"({"result":"drained","entries":[{"from":"a","kind":"k","body":"b"}]})",
                "missing field `entries[0].ts_ms`"},
        Refused{"negative_u64",
                R"({"result":"drained","entries":[{"ts_ms":-1,"from":"a","kind":"k","body":"b"}]})",
                "invalid value for `entries[0].ts_ms`"},
        Refused{"minus_zero_u64",
                R"({"result":"drained","entries":[{"ts_ms":-0,"from":"a","kind":"k","body":"b"}]})",
                "found -0"},
        Refused{
            "fractional_u64",
            R"({"result":"drained","entries":[{"ts_ms":1.5,"from":"a","kind":"k","body":"b"}]})",
            "found 1.5"},
        Refused{
            "integral_float_u64",
            R"({"result":"drained","entries":[{"ts_ms":1.0,"from":"a","kind":"k","body":"b"}]})",
            "found 1.0"},
        Refused{
            "exponent_u64",
            R"({"result":"drained","entries":[{"ts_ms":1e3,"from":"a","kind":"k","body":"b"}]})",
            "found 1e3"},
        Refused{
            "u64_plus_one",
            R"({"result":"drained","entries":[{"ts_ms":18446744073709551616,"from":"a","kind":"k","body":"b"}]})",
            "found 18446744073709551616"},
        Refused{
            "string_u64",
            R"({"result":"drained","entries":[{"ts_ms":"1","from":"a","kind":"k","body":"b"}]})",
            "invalid type for `entries[0].ts_ms`"},
        Refused{"direction_is_case_sensitive",
                R"({"result":"history","entries":[{"ts_ms":1,"dir":"IN","from":"f","body":"b"}]})",
                "found \"IN\""},
        Refused{"flag_as_string", R"({"result":"send-result","outcome":"q","success":"true"})",
                "expected a boolean"},
        Refused{"list_as_object", R"({"result":"history","entries":{}})", "expected an array"},
        Refused{"record_as_string", R"({"result":"history","entries":["x"]})",
                "`entries[0]`: expected an object"},
        Refused{
            "nested_record_error_path",
            R"({"result":"all-history","endpoints":[{"endpoint":"a","entries":[]},{"endpoint":"b","entries":[{"ts_ms":1,"dir":"out","from":"f"}]}]})",
            "missing field `endpoints[1].entries[0].body`"},
        Refused{"not_an_object", R"(["result","pong"])", "expected an object, found an array"},
        Refused{"second_value_after", R"({"result":"pong"} {"result":"pong"})", "syntax error"},
        Refused{"garbage_after", R"({"result":"pong"}x)", "syntax error"},
        Refused{"empty_input", "", "syntax error"},
        Refused{"nul_then_garbage_after_value", "{\"result\":\"pong\"}\0garbage"s,
                "unexpected NUL byte"},
        Refused{"nul_after_value", "{\"result\":\"pong\"}\0"s, "unexpected NUL byte"},
        Refused{"nul_before_value", "\0{\"result\":\"pong\"}"s, "syntax error"},
        Refused{"raw_nul_inside_text", "{\"result\":\"error\",\"message\":\"a\0b\"}"s,
                "control character U+0000"},
        Refused{"invalid_utf8", "{\"result\":\"error\",\"message\":\"\xff\"}", "UTF-8"},
        Refused{"lone_surrogate", R"({"result":"error","message":"\ud800"})", "surrogate"}),
    [](const auto& info) { return info.param.name; });

// The 100000 arrays sit inside each other, so a reader that recursed once per level could exhaust
// the stack. Ignoring the member does not avoid this: its brackets must still be matched to find
// the end of the object.
TEST(ResponseDecoding, DeepNestingInIgnoredMembersIsHarmless) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto decoded = decode_response(R"({"result":"pong","x":)" + deep + "}");
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, Response{Pong{}});
}

// Everything the encoder writes decodes to the same value: the host and the
// client speak through these two halves.
TEST(RequestDecoding, EveryVariantRoundTrips) {
  // The two snapshots of `e` differ only in the cursor, absent against 0, and must stay distinct.
  // The Send row carries a text that is itself JSON with escapes, so it is escaped a second time.
  // This list is kept by hand: a new Request alternative compiles without being added here and is
  // then not covered.
  const Request requests[] = {
      Pair{"t", "int-phone"},       Ping{"t"},
      ListEndpoints{"t"},           Send{"t", "star-1", "me", R"({"a":"\"q\"\n"})", "b\xc3\xa9"},
      DigestSnapshot{"t", "e", {}}, DigestSnapshot{"t", "e", 0},
      DigestFollow{"t", "e"},       HistoryFetch{"t", "e", UINT32_MAX},
      HistoryFetchAll{"t", 7},      SpoolDrain{"t", "d"},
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

// 4294967296 is 2^32, one above the largest 32-bit limit, and must be refused, not wrapped to 0. A
// well-formed response fails because it has no `rpc` tag.
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestDecodeFailure,
    ::testing::Values(
        RequestRefused{"missing_token", R"({"rpc":"ping"})", "missing field `token`"},
        RequestRefused{"unknown_kind", R"({"rpc":"reboot","token":"t"})",
                       "unknown variant `reboot` for `rpc`"},
        RequestRefused{"limit_above_u32",
                       R"({"rpc":"history-fetch-all","token":"t","limit":4294967296})",
                       "invalid value for `limit`"},
        RequestRefused{"response_is_not_a_request", R"({"result":"pong"})", "missing field `rpc`"}),
    [](const auto& info) { return info.param.name; });

struct HostileCase {
  const char* name;
  friend void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }
  std::string json;
  std::string message_part;  // the message still says what is wrong, and where
};

class HostileRequest : public ::testing::TestWithParam<HostileCase> {};

// The host logs a decode failure and sends it back inside an Error: it must be
// valid UTF-8 without control characters, short, and must not repeat a
// peer's long value (a token sent in the wrong member, say).
TEST_P(HostileRequest, FailsWithAShortSafeMessage) {
  auto decoded = decode_request(GetParam().json);
  ASSERT_FALSE(decoded);
  const std::string& message = decoded.error().message;
  EXPECT_TRUE(utf8::is_valid(message)) << message;
  EXPECT_LE(message.size(), 300u) << message;
  for (const char c : message) {
    // The cast matters where char is signed: the bytes of a multi-byte UTF-8 character would be
    // negative there and count as below 0x20. The loop sees single bytes, so U+009B, encoded as C2
    // 9B, passes it; the escape_sequences_as_rpc_tag row covers that one through its expected
    // text.
    EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << message;
  }
  // A short excerpt of the value may appear, and one row expects eight of its letters, but a run
  // of 64 means too much of it was copied.
  EXPECT_EQ(message.find(std::string(64, 'k')), std::string::npos) << message;
  EXPECT_NE(message.find(GetParam().message_part), std::string::npos) << message;
}

const std::string kLongToken(100000, 'k');

INSTANTIATE_TEST_SUITE_P(
    Requests, HostileRequest,
    ::testing::Values(
        HostileCase{"token_as_rpc_tag", R"({"rpc":")" + kLongToken + R"(","token":"t"})",
                    "unknown variant `kkkkkkkk"},
        HostileCase{"escape_sequences_as_rpc_tag", R"({"rpc":"\u001b[2J\u009b","token":"t"})",
                    "unknown variant `\\u{1b}[2J\\u{9b}` for `rpc`"},
        HostileCase{"ill_formed_utf8_in_token",
                    "{\"rpc\":\"ping\",\"token\":\"\xff" + kLongToken + "\"}",
                    "ill-formed UTF-8 byte"},
        HostileCase{"ill_formed_utf8_outside_strings", "{\"rpc\":\"ping\",\"token\":\xfe\xff}",
                    "line 1, column 23: syntax error while parsing value - invalid literal"},
        HostileCase{"unterminated_long_token", R"({"rpc":"ping","token":")" + kLongToken,
                    "missing closing quote"},
        HostileCase{"long_fraction_as_limit",
                    R"({"rpc":"history-fetch-all","token":"t","limit":0.)" +
                        std::string(100000, '0') + "1}",
                    "invalid value for `limit`: expected an unsigned 32-bit integer, found 0.000"},
        HostileCase{"huge_number", R"({"rpc":"ping","token":1)" + std::string(100000, '0') + "}",
                    "number overflow"}),
    [](const auto& info) { return info.param.name; });

// The tag comes second here, `v` is a member this request does not have, and a null `after` must
// give nullopt, not 0, which is a cursor in its own right.
TEST(RequestDecoding, IgnoresUnknownMembersAndTakesNullCursorAsAbsent) {
  auto decoded =
      decode_request(R"({"token":"t","rpc":"digest-snapshot","endpoint":"e","after":null,"v":2})");
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, (Request{DigestSnapshot{"t", "e", std::nullopt}}));
}

struct PayloadCase {
  const char* name;
  friend void PrintTo(const PayloadCase& c, std::ostream* os) { *os << c.name; }
  std::string text;
  bool ok;
};

// The plain TEST further down uses the same suite name; the two do not clash because the
// instantiation prefix turns this one into Payloads/PairingPayloadDecoding.
class PairingPayloadDecoding : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(PairingPayloadDecoding, AcceptsOnlyOneWellTypedObject) {
  auto decoded = decode_qr_payload(GetParam().text);
  EXPECT_EQ(decoded.has_value(), GetParam().ok)
      << (decoded ? std::string("decoded") : decoded.error().message);
}

// Version 2 decodes: the reader checks that `v` is an unsigned 32-bit integer and leaves judging
// the number to its caller, so 4294967296, 1.0, -1 and "1" fail while 2 passes. A log line in
// front of the object is not skipped, and one behind a NUL is noticed because the `s` literal
// keeps the bytes after it.
INSTANTIATE_TEST_SUITE_P(
    Payloads, PairingPayloadDecoding,
    ::testing::Values(
        PayloadCase{"plain", R"({"v":1,"node":"n","endpoint":"mobile-gw","token":"t"})", true},
        PayloadCase{"any_order_extra_member",
                    R"({"token":"t","x":[1],"endpoint":"e","node":"n","v":1})", true},
        PayloadCase{"trailing_newline",
                    "{\"v\":1,\"node\":\"n\",\"endpoint\":\"e\",\"token\":\"t\"}\n", true},
        PayloadCase{"version_2_is_for_the_caller",
                    R"({"v":2,"node":"n","endpoint":"e","token":"t"})", true},
        PayloadCase{"second_value", R"({"v":1,"node":"n","endpoint":"e","token":"t"}{})", false},
        PayloadCase{"log_line_before",
                    "starting\n{\"v\":1,\"node\":\"n\",\"endpoint\":\"e\",\"token\":\"t\"}", false},
        PayloadCase{"v_fraction", R"({"v":1.0,"node":"n","endpoint":"e","token":"t"})", false},
        PayloadCase{"v_negative", R"({"v":-1,"node":"n","endpoint":"e","token":"t"})", false},
        PayloadCase{"v_string", R"({"v":"1","node":"n","endpoint":"e","token":"t"})", false},
        PayloadCase{"v_above_u32", R"({"v":4294967296,"node":"n","endpoint":"e","token":"t"})",
                    false},
        PayloadCase{"token_missing", R"({"v":1,"node":"n","endpoint":"e"})", false},
        PayloadCase{"token_null", R"({"v":1,"node":"n","endpoint":"e","token":null})", false},
        PayloadCase{"node_twice", R"({"v":1,"node":"n","node":"m","endpoint":"e","token":"t"})",
                    false},
        PayloadCase{"nul_then_log_line_after",
                    "{\"v\":1,\"node\":\"n\",\"endpoint\":\"e\",\"token\":\"t\"}\0log"s, false}),
    [](const auto& info) { return info.param.name; });

// The table above checks success or failure alone; here four different values make two fields
// swapped by the reader show up.
TEST(PairingPayloadDecoding, ReadsEveryField) {
  auto decoded = decode_qr_payload(R"({"v":1,"node":"ab12","endpoint":"mobile-gw","token":"tok"})");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, (QrPayload{1, "ab12", "mobile-gw", "tok"}));
}

}  // namespace
}  // namespace devlink::proto
