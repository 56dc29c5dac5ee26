// What the log makes of a text from a peer or the controlled program: valid
// UTF-8 with every character that could forge a line, reach a terminal or
// reorder what a reader sees written as an escape, and nothing else changed.

#include <string>

#include <gtest/gtest.h>

#include "support/log.hpp"

namespace kiv_host {
namespace {

struct EscapeCase {
  const char* name;
  std::string raw;
  std::string logged;
  friend void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }
};

class LogEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(LogEscape, WritesEachUnsafeCharacterAsAnEscape) {
  EXPECT_EQ(escape_log_text(GetParam().raw), GetParam().logged);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, LogEscape,
    ::testing::Values(
        EscapeCase{"plain_and_non_ascii", "star-1 \xC3\xA9\xE2\x80\x94ok",
                   "star-1 \xC3\xA9\xE2\x80\x94ok"},
        EscapeCase{"line_feed_and_escape", "a\nb\x1b[31m", "a\\x0ab\\x1b[31m"},
        EscapeCase{"delete_and_c1", "\x7f\xC2\x9b", "\\x7f\\u009b"},
        EscapeCase{"ill_formed_byte", "a\xff", "a\xEF\xBF\xBD"},
        EscapeCase{"right_to_left_override", "phone\xE2\x80\xAEgpj.exe", "phone\\u202egpj.exe"},
        EscapeCase{"every_embedding_and_override",
                   "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE",
                   "\\u202a\\u202b\\u202c\\u202d\\u202e"},
        EscapeCase{"every_isolate", "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9",
                   "\\u2066\\u2067\\u2068\\u2069"},
        // Characters of the same block that reorder nothing stay.
        EscapeCase{"same_block_kept", "\xE2\x80\xB0\xE2\x81\xB0", "\xE2\x80\xB0\xE2\x81\xB0"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kiv_host
