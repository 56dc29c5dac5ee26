/*
 * Fixes the exact bytes that encode() writes for requests, responses and the pairing payload, and
 * how it escapes text. Tables pair a value with its literal JSON, and parameterized tests compare
 * the two. The response texts also go through decode_response, which must give the value back. The
 * text tests pass their sample as the token of a Ping, so the JSON around it is constant and a
 * mismatch points at the escaping.
 */
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devlink/proto/json.hpp"

namespace devlink::proto {
namespace {

// A JSON object that travels as a string inside another one: in the expected texts its quotes are
// escaped and its members are not nested.
const std::string kPayload =
    R"({"origin":"voice","captured":"2026-07-06T09:00:00Z","msg-id":"u-1"})";

struct RequestCase {
  const char* name;
  friend void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }
  Request request;
  std::string json;
};

class RequestEncoding : public ::testing::TestWithParam<RequestCase> {};

// Compares whole texts, so the order of members, the absence of spaces and the leading `rpc` tag
// are all part of what is fixed.
TEST_P(RequestEncoding, IsByteExact) {
  EXPECT_EQ(encode(GetParam().request), GetParam().json);
}

// The snapshot rows tell an absent cursor from cursor 0: nullopt leaves `after` out, 0 writes
// "after":0. A limit of 0 and an empty token are still written. 18446744073709551615 is 2^64 - 1
// and needs its twenty digits exactly; a number passed through a double would come out rounded.
INSTANTIATE_TEST_SUITE_P(
    Examples, RequestEncoding,
    ::testing::Values(
        RequestCase{"pair", Pair{"T", "int-phone"},
                    R"({"rpc":"pair","token":"T","device":"int-phone"})"},
        RequestCase{"ping", Ping{"T"}, R"({"rpc":"ping","token":"T"})"},
        RequestCase{"list", ListEndpoints{"T"}, R"({"rpc":"list-endpoints","token":"T"})"},
        RequestCase{
            "send", Send{"T", "star-1", "mobile-gw", kPayload, "transcript text"},
            R"({"rpc":"send","token":"T","target":"star-1","from":"mobile-gw","json_payload":"{\"origin\":\"voice\",\"captured\":\"2026-07-06T09:00:00Z\",\"msg-id\":\"u-1\"}","body":"transcript text"})"},
        RequestCase{"snapshot_without_cursor", DigestSnapshot{"T", "star-1", std::nullopt},
                    R"({"rpc":"digest-snapshot","token":"T","endpoint":"star-1"})"},
        RequestCase{"snapshot_cursor_99", DigestSnapshot{"T", "star-1", 99},
                    R"({"rpc":"digest-snapshot","token":"T","endpoint":"star-1","after":99})"},
        RequestCase{"snapshot_cursor_0", DigestSnapshot{"T", "star-1", 0},
                    R"({"rpc":"digest-snapshot","token":"T","endpoint":"star-1","after":0})"},
        RequestCase{
            "snapshot_cursor_max", DigestSnapshot{"T", "e", UINT64_MAX},
            R"({"rpc":"digest-snapshot","token":"T","endpoint":"e","after":18446744073709551615})"},
        RequestCase{"follow", DigestFollow{"T", "star-1"},
                    R"({"rpc":"digest-follow","token":"T","endpoint":"star-1"})"},
        RequestCase{"history", HistoryFetch{"T", "star-1", 0},
                    R"({"rpc":"history-fetch","token":"T","endpoint":"star-1","limit":0})"},
        RequestCase{
            "history_limit_max", HistoryFetch{"T", "star-1", UINT32_MAX},
            R"({"rpc":"history-fetch","token":"T","endpoint":"star-1","limit":4294967295})"},
        RequestCase{"history_all", HistoryFetchAll{"T", 0},
                    R"({"rpc":"history-fetch-all","token":"T","limit":0})"},
        RequestCase{"drain", SpoolDrain{"T", "int-phone"},
                    R"({"rpc":"spool-drain","token":"T","device":"int-phone"})"},
        RequestCase{"empty_token", Ping{""}, R"({"rpc":"ping","token":""})"}),
    [](const auto& info) { return info.param.name; });

struct ResponseCase {
  const char* name;
  friend void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.name; }
  Response response;
  std::string json;
};

class ResponseEncoding : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(ResponseEncoding, IsByteExactAndDecodesBack) {
  EXPECT_EQ(encode(GetParam().response), GetParam().json);
  // Decodes the table's text and not the output of encode(), so the reader is still tested against
  // the right bytes when the writer is wrong.
  auto back = decode_response(GetParam().json);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, GetParam().response);
}

// In the list responses the outer braces build the response and the inner ones its list of
// records. An optional text that is nullopt is left out, not written as null: in
// drained_two_entries the first record has no `msg_id` and the second no `json`, and the remaining
// members keep their order. `json` holds JSON as text, so the quotes inside it are escaped.
INSTANTIATE_TEST_SUITE_P(
    Examples, ResponseEncoding,
    ::testing::Values(
        ResponseCase{"paired", Paired{"mobile-gw", "1.2.3"},
                     R"({"result":"paired","endpoint":"mobile-gw","host_version":"1.2.3"})"},
        ResponseCase{"pong", Pong{}, R"({"result":"pong"})"},
        ResponseCase{"endpoints", Endpoints{R"({"subnets":[]})"},
                     R"({"result":"endpoints","json":"{\"subnets\":[]}"})"},
        ResponseCase{"send_result", SendResult{"queued", true},
                     R"({"result":"send-result","outcome":"queued","success":true})"},
        ResponseCase{"digest", Digest{"{}"}, R"({"result":"digest","json":"{}"})"},
        ResponseCase{
            "history",
            History{{HistoryEntry{"u-1", 17, Direction::Out, "mobile-gw", "transcript text",
                                  kPayload}}},
            R"({"result":"history","entries":[{"msg_id":"u-1","ts_ms":17,"dir":"out","from":"mobile-gw","body":"transcript text","json":"{\"origin\":\"voice\",\"captured\":\"2026-07-06T09:00:00Z\",\"msg-id\":\"u-1\"}"}]})"},
        ResponseCase{
            "all_history", AllHistory{{EndpointHistory{"star-1", {}}}},
            R"({"result":"all-history","endpoints":[{"endpoint":"star-1","entries":[]}]})"},
        ResponseCase{
            "drained_without_json",
            Drained{{SpoolEntry{"in-1", 5, "agent-a", "msg", "ping from subnet", std::nullopt}}},
            R"({"result":"drained","entries":[{"msg_id":"in-1","ts_ms":5,"from":"agent-a","kind":"msg","body":"ping from subnet"}]})"},
        ResponseCase{
            "drained_two_entries",
            Drained{{SpoolEntry{std::nullopt, 1, "a", "k", "b", "{}"},
                     SpoolEntry{"x", 2, "c", "k", "d", std::nullopt}}},
            R"({"result":"drained","entries":[{"ts_ms":1,"from":"a","kind":"k","body":"b","json":"{}"},{"msg_id":"x","ts_ms":2,"from":"c","kind":"k","body":"d"}]})"},
        ResponseCase{"digest_delta", DigestDelta{"[1,0,[]]"},
                     R"({"result":"digest-delta","delta":"[1,0,[]]"})"},
        ResponseCase{"error", Error{"unauthorized"},
                     R"({"result":"error","message":"unauthorized"})"}),
    [](const auto& info) { return info.param.name; });

struct EscapeCase {
  const char* name;
  friend void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }
  std::string text;
  std::string encoded;  // the JSON string literal, quotes included
};

class TextEscaping : public ::testing::TestWithParam<EscapeCase> {};

// Only '"', '\' and the controls below U+0020 are escaped; a JSON reader gets
// the exact text back.
TEST_P(TextEscaping, EscapesMinimallyAndReadsBack) {
  const std::string json = encode(Ping{GetParam().text});
  EXPECT_EQ(json, R"({"rpc":"ping","token":)" + GetParam().encoded + "}");
  // Reads with nlohmann::json directly and not with decode_request, so a mistake shared by the
  // project's writer and reader cannot hide here.
  EXPECT_EQ(nlohmann::json::parse(json).at("token").get<std::string>(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TextEscaping,
    ::testing::Values(EscapeCase{"quote_backslash_newline", "a\"b\\c\nd", R"("a\"b\\c\nd")"},
                      EscapeCase{"short_escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
                      EscapeCase{"other_controls_as_u00xx", std::string("\0\x01\x1f", 3),
                                 R"("\u0000\u0001\u001f")"},
                      EscapeCase{"del_stays_raw", "\x7f", "\"\x7f\""},
                      EscapeCase{"non_ascii_stays_utf8", "caf\xc3\xa9 \xe2\x82\xac",
                                 "\"caf\xc3\xa9 \xe2\x82\xac\""},
                      EscapeCase{"solidus_not_escaped", "a/b", R"("a/b")"},
                      EscapeCase{"empty", "", R"("")"}),
    [](const auto& info) { return info.param.name; });

class IllFormedText : public ::testing::TestWithParam<EscapeCase> {};

// Encoding never fails and never writes invalid UTF-8: each byte that is not
// part of a well-formed sequence becomes U+FFFD; everything else is untouched.
TEST_P(IllFormedText, BecomesReplacementCharacters) {
  const std::string json = encode(Ping{GetParam().text});
  EXPECT_EQ(json, R"({"rpc":"ping","token":)" + GetParam().encoded + "}");
  // Asks for success alone: the replacement characters do not turn back into the original bytes,
  // so the value cannot be compared with the input.
  EXPECT_TRUE(decode_request(json)) << json;
}

// Replacement goes by byte, not by sequence: C3 A9 stays, then the cut E2 82 gives two U+FFFD (EF
// BF BD), the surrogate ED A0 80 three and the overlong C0 AF two. After a lone E2 the ASCII `(x`
// is kept, not swallowed as a continuation. The stray_byte literals are split because `b` is a hex
// digit and would otherwise be read as part of \xff or \xbd.
INSTANTIATE_TEST_SUITE_P(
    Texts, IllFormedText,
    ::testing::Values(EscapeCase{"stray_byte",
                                 "a\xff"
                                 "b",
                                 "\"a\xef\xbf\xbd"
                                 "b\""},
                      EscapeCase{"cut_sequence_at_end", "\xc3\xa9\xe2\x82",
                                 "\"\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd\""},
                      EscapeCase{"surrogate", "\xed\xa0\x80",
                                 "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
                      EscapeCase{"overlong_slash_beside_escapes", "\"\xc0\xaf\n",
                                 "\"\\\"\xef\xbf\xbd\xef\xbf\xbd\\n\""},
                      EscapeCase{"lead_byte_before_ascii", "\xe2(x", "\"\xef\xbf\xbd(x\""}),
    [](const auto& info) { return info.param.name; });

// The writer's order is fixed as v, node, endpoint, token, although decode_qr_payload also takes
// the members in another order.
TEST(PairingPayload, EncodesInDeclarationOrder) {
  EXPECT_EQ(encode(QrPayload{1, "ab", "mobile-gw", "t"}),
            R"({"v":1,"node":"ab","endpoint":"mobile-gw","token":"t"})");
}

}  // namespace
}  // namespace devlink::proto
