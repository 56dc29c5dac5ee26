/*
 * Checks the UTF-8 helpers against tables of byte strings: validation and repair share one table,
 * so each text shows both whether it is well-formed and what replaces its bad bytes. Cutting and
 * escaping for display are tested apart from that, through excerpt and append_escaped.
 */
#include "devlink/utf8.hpp"

#include <gtest/gtest.h>

namespace devlink::utf8 {
namespace {

struct Case {
  const char* name;
  std::string text;
  bool valid;
  std::string lossy;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class Utf8 : public ::testing::TestWithParam<Case> {};

TEST_P(Utf8, ValidatesAndRepairs) {
  EXPECT_EQ(is_valid(GetParam().text), GetParam().valid);
  EXPECT_EQ(to_valid_lossy(GetParam().text), GetParam().lossy);
}

// Repair moves on by one byte after a failed decode, so each byte of a bad sequence gets its own
// U+FFFD: the two bytes E2 82 of truncated_sequence give two, the surrogate's three bytes give
// three.
INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8,
    ::testing::Values(
        Case{"ascii", "plain", true, "plain"},
        Case{"multibyte", "caf\xc3\xa9 \xf0\x9f\x98\x80", true, "caf\xc3\xa9 \xf0\x9f\x98\x80"},
        Case{"stray_byte", "a\xffz", false, "a\xef\xbf\xbdz"},
        Case{"truncated_sequence", "a\xe2\x82", false, "a\xef\xbf\xbd\xef\xbf\xbd"},
        Case{"overlong_slash", "\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},
        Case{"surrogate", "\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        Case{"above_u10ffff", "\xf4\x90\x80\x80", false,
             "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}),
    [](const auto& info) { return info.param.name; });

struct ExcerptCase {
  const char* name;
  std::string text;
  // Counts bytes of text, not of shown: with a limit of 4, long_cut keeps four characters and the
  // ellipsis adds three bytes.
  std::size_t max_bytes;
  std::string shown;
  friend void PrintTo(const ExcerptCase& c, std::ostream* os) { *os << c.name; }
};

class Excerpt : public ::testing::TestWithParam<ExcerptCase> {};

TEST_P(Excerpt, IsEscapedAndBounded) {
  EXPECT_EQ(excerpt(GetParam().text, GetParam().max_bytes), GetParam().shown);
}

// In the last case a cut at 3 would fall on the continuation byte A9, so it moves back to 2 and
// the whole character is dropped.
INSTANTIATE_TEST_SUITE_P(
    Texts, Excerpt,
    ::testing::Values(ExcerptCase{"short_kept", "reboot", 32, "reboot"},
                      ExcerptCase{"long_cut", std::string(100, 'x'), 4, "xxxx\xe2\x80\xa6"},
                      ExcerptCase{"controls_escaped", "a\x1b[31m\n\"", 32, "a\\u{1b}[31m\\n\\\""},
                      ExcerptCase{"ill_formed_bytes_shown_as_hex", "a\xff", 32, "a\\xff"},
                      ExcerptCase{"cut_before_a_split_character", "ab\xc3\xa9", 3,
                                  "ab\xe2\x80\xa6"}),
    [](const auto& info) { return info.param.name; });

// A text that stands alone keeps its quotes; everything else is escaped alike.
TEST(Escaped, KeepsQuotesWhenAsked) {
  const std::string text = "say \"hi\"\\\n\x1b\xff";
  std::string kept;
  append_escaped(kept, text, Quotes::Keep);
  EXPECT_EQ(kept, "say \"hi\"\\\\\\n\\u{1b}\\xff");
  std::string escaped;
  append_escaped(escaped, text);
  EXPECT_EQ(escaped, "say \\\"hi\\\"\\\\\\n\\u{1b}\\xff");
}

}  // namespace
}  // namespace devlink::utf8
