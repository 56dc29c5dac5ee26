#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "devlink/proto/render.hpp"

namespace devlink::proto {
namespace {

TEST(Rendering, DrainedExampleIsExact) {
  const Response drained = Drained{
      {SpoolEntry{"in-1", 1765000000123, "agent-a", "msg", "ping from subnet", std::nullopt}}};
  EXPECT_EQ(
      render(drained),
      R"(Drained { entries: [SpoolEntry { msg_id: Some("in-1"), ts_ms: 1765000000123, from: "agent-a", kind: "msg", body: "ping from subnet", json: None }] })");
}

struct Case {
  const char* name;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
  Response response;
  std::string text;
};

class ResponseRendering : public ::testing::TestWithParam<Case> {};

TEST_P(ResponseRendering, IsExact) {
  EXPECT_EQ(render(GetParam().response), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Responses, ResponseRendering,
    ::testing::Values(
        Case{"pong", Pong{}, "Pong"},
        Case{"send_result", SendResult{"queued", true},
             R"(SendResult { outcome: "queued", success: true })"},
        Case{"error", Error{"unauthorized"}, R"(Error { message: "unauthorized" })"},
        Case{"paired", Paired{"mobile-gw", "0.1.0"},
             R"(Paired { endpoint: "mobile-gw", host_version: "0.1.0" })"},
        Case{"empty_list", History{}, "History { entries: [] }"},
        Case{
            "history_entry",
            History{{HistoryEntry{std::nullopt, 0, Direction::Out, "a", "b", R"({"k":1})"}}},
            R"(History { entries: [HistoryEntry { msg_id: None, ts_ms: 0, dir: Out, from: "a", body: "b", json: Some("{\"k\":1}") }] })"},
        Case{
            "nested_lists",
            AllHistory{{EndpointHistory{"s", {}},
                        EndpointHistory{
                            "t", {HistoryEntry{"m", 2, Direction::In, "f", "", std::nullopt}}}}},
            R"(AllHistory { endpoints: [EndpointHistory { endpoint: "s", entries: [] }, EndpointHistory { endpoint: "t", entries: [HistoryEntry { msg_id: Some("m"), ts_ms: 2, dir: In, from: "f", body: "", json: None }] }] })"},
        Case{"digest_delta", DigestDelta{"[1,0,[]]"}, R"(DigestDelta { delta: "[1,0,[]]" })"}),
    [](const auto& info) { return info.param.name; });

struct TextCase {
  const char* name;
  friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
  std::string text;
  std::string rendered;
};

class TextRendering : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextRendering, EscapesWhatWouldNotShow) {
  EXPECT_EQ(render_text(GetParam().text), GetParam().rendered);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TextRendering,
    ::testing::Values(
        TextCase{"named_escapes", std::string("\"\\\t\r\n\0", 6), R"("\"\\\t\r\n\0")"},
        TextCase{"other_c0_controls", "\x01\x1b\x1f", R"("\u{1}\u{1b}\u{1f}")"},
        TextCase{"del_and_c1", "\x7f\xc2\x80\xc2\x9f", R"("\u{7f}\u{80}\u{9f}")"},
        TextCase{"invisible_format_characters", "\xc2\xad\xe2\x80\x8b\xe2\x80\xae\xef\xbb\xbf",
                 R"("\u{ad}\u{200b}\u{202e}\u{feff}")"},
        TextCase{"printable_non_ascii_as_is", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                 "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        TextCase{"single_quote_and_solidus_as_is", "it's a/b", R"("it's a/b")"},
        TextCase{"ill_formed_utf8_bytes", "a\xff\xc3", R"("a\xff\xc3")"},
        TextCase{"empty", "", R"("")"}),
    [](const auto& info) { return info.param.name; });

TEST(Rendering, DirectionAndRecords) {
  EXPECT_EQ(render(Direction::In), "In");
  EXPECT_EQ(render(Direction::Out), "Out");
  EXPECT_EQ(render(EndpointHistory{"e", {}}), R"(EndpointHistory { endpoint: "e", entries: [] })");
}

}  // namespace
}  // namespace devlink::proto
