// What reaches a terminal: peers' texts escaped for people, JSON lines that
// are ASCII and parse back to the same texts, columns aligned by characters.

#include "printer.hpp"

#include <ctime>

#include <gtest/gtest.h>

#include "devlink/json/dom.hpp"
#include "devlink/testing/scoped_env.hpp"
#include "devlink/utf8.hpp"
#include "link_failure.hpp"
#include "records_view.hpp"
#include "text_table.hpp"

namespace kiv_link {
namespace {

// Texts a host could pass on from the controlled program or a peer.
const std::vector<std::string> kHostile = {"plain",
                                           "line\nfeed\r",
                                           "\x1b[2J\x1b]0;title\x07",
                                           "del\x7f",
                                           "c1 \xC2\x85 \xC2\x9B",
                                           "bidi \xE2\x80\xAE",
                                           "caf\xC3\xA9 \xF0\x9F\x98\x80",
                                           "quote \" and \\",
                                           "nul \0 byte"};

TEST(Display, HoldsNoControlCharacter) {
  for (const std::string& text : kHostile) {
    const std::string shown = display(text);
    EXPECT_TRUE(devlink::utf8::is_valid(shown)) << shown;
    for (std::size_t i = 0; i < shown.size(); ++i) {
      char32_t cp = 0;
      const std::size_t len = devlink::utf8::decode(shown, i, cp);
      ASSERT_GT(len, 0u);
      EXPECT_FALSE(cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) << shown;
      i += len - 1;
    }
  }
  EXPECT_EQ(display("quote \" and \\"), "quote \" and \\\\");
}

TEST(JsonLine, IsAsciiAndParsesBackToTheSameTexts) {
  for (const std::string& text : kHostile) {
    const std::string line = json_line({{"body", text}});
    for (const char c : line) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << line;
    auto back = devlink::json::read_value(line);
    ASSERT_TRUE(back) << line;
    EXPECT_EQ(back->at("body"), text);
  }
}

// A payload from a peer, as a person reads it: JSON's escapes once, the
// characters JSON leaves raw but a terminal must not get raw escaped as
// display() escapes them, anything that is not JSON shown as display() shows it.
TEST(DisplayJson, EscapesOnce) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":"nul\u0000"})", R"({"a":"nul\u0000"})"},
      {R"({"a":"line\nfeed","b":[1,true,null]})", R"({"a":"line\nfeed","b":[1,true,null]})"},
      {R"({"q":"quote \" and \\"})", R"({"q":"quote \" and \\"})"},
      {"[\"caf\\u00e9\", \"caf\xC3\xA9\"]", "[\"caf\xC3\xA9\",\"caf\xC3\xA9\"]"},
      {"\"del\x7f bidi \xE2\x80\xAE c1 \xC2\x85\"", R"("del\u{7f} bidi \u{202e} c1 \u{85}")"},
      {"not json \\ \x1b", R"(not json \\ \u{1b})"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(display_json_text(text), shown) << text;
  for (const std::string& text : kHostile) {
    const std::string shown = display_json(nlohmann::json(text));
    EXPECT_TRUE(devlink::utf8::is_valid(shown)) << shown;
    for (const char c : shown) {
      EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << shown;
    }
  }
}

// In --json, a payload is the JSON value it holds; one that holds none stays
// its text.
TEST(JsonMember, IsTheValueTheTextHolds) {
  EXPECT_EQ(json_member(R"({"a":[1,"\u0000"]})"), nlohmann::json::parse(R"({"a":[1,"\u0000"]})"));
  EXPECT_EQ(json_member("not json"), nlohmann::json("not json"));
}

TEST(TextTable, AlignsByCharacters) {
  TextTable table;
  table.add_row({"caf\xC3\xA9", "x", "last"});
  table.add_row({"a", "longer", "y"});
  EXPECT_EQ(table.lines(),
            (std::vector<std::string>{"caf\xC3\xA9  x       last", "a     longer  y"}));
}

TEST(ReadableTime, ShowsLocalTimeToTheMillisecond) {
  {
    // UTC, written as both systems' C runtimes read a TZ value.
    const devlink::testing::ScopedEnv utc("TZ", "UTC0");
    ::tzset();
    EXPECT_EQ(readable_time(0), "1970-01-01 00:00:00.000");
    EXPECT_EQ(readable_time(1'781'518'401'007), "2026-06-15 10:13:21.007");
  }
  ::tzset();
}

// How the end of a link under follow or watch reads: in words when the host
// ended it, the client's own text (nothing here) otherwise.
TEST(LinkEndText, SaysHowTheHostEndedTheLink) {
  using devlink::p2p::CloseInfo;
  using Origin = CloseInfo::Origin;
  struct Case {
    CloseInfo end;
    std::optional<std::string> text;
  };
  CloseInfo reset{Origin::Peer, false, 0, "stateless reset"};
  reset.stateless_reset = true;
  const Case cases[] = {
      {CloseInfo{Origin::Peer, true, 0, ""}, "the host closed the link"},
      {CloseInfo{Origin::Peer, true, 1, "too many connections"},
       "the host closed the link: too many connections"},
      // A transport close that merely says so is not a reset.
      {CloseInfo{Origin::Peer, false, 0, "stateless reset"},
       "the host closed the link: stateless reset"},
      {reset, "the host restarted and no longer knows this connection"},
      {CloseInfo{Origin::Local, true, 0, "bye"}, std::nullopt},
      {CloseInfo{Origin::Lost, false, 0, "idle timeout"}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(link_end_text(c.end), c.text) << c.end.text();
}

}  // namespace
}  // namespace kiv_link
