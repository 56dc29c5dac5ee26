// The Windows command-line quoting rules, as a table. Pure text: runs on every
// system. Under Windows (and wine) child_test.cpp also sends such texts
// through a real command line and the child's parser.

#include "devlink/process/command_line.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace devlink::process {
namespace {

struct QuoteCase {
  std::string name;
  std::string arg;
  std::string quoted;
  friend void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }
};

class QuoteArgument : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteArgument, QuotesByTheParsersRules) {
  EXPECT_EQ(quote_argument(GetParam().arg), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuoteArgument,
    ::testing::Values(QuoteCase{"Plain", "plain", "plain"},
                      // Nothing at all would vanish from the line: an empty pair stands for it.
                      QuoteCase{"Empty", "", R"("")"},
                      QuoteCase{"Space", "two words", R"("two words")"},
                      QuoteCase{"Tab", "a\tb", "\"a\tb\""},
                      QuoteCase{"LineFeed", "a\nb", "\"a\nb\""},
                      QuoteCase{"VerticalTab", "a\vb", "\"a\vb\""},
                      QuoteCase{"Quote", R"(say "hi")", R"("say \"hi\"")"},
                      QuoteCase{"OnlyAQuote", R"(")", R"("\"")"},
                      // Backslashes not before a quote are literal, quoted or not.
                      QuoteCase{"Backslashes", R"(a\\b\c)", R"(a\\b\c)"},
                      QuoteCase{"TrailingBackslashUnquoted", R"(dir\)", R"(dir\)"},
                      QuoteCase{"UncPath", R"(\\server\share)", R"(\\server\share)"},
                      QuoteCase{"BackslashesInsideQuotes", R"(a b\c)", R"("a b\c")"},
                      // Before the closing quote they are doubled, or they would escape it.
                      QuoteCase{"TrailingBackslashQuoted", R"(my dir\)", R"("my dir\\")"},
                      QuoteCase{"TwoTrailingBackslashesQuoted", R"(my dir\\)", R"("my dir\\\\")"},
                      // Before a quote: doubled, plus one for the quote.
                      QuoteCase{"BackslashQuote", R"(\")", R"("\\\"")"},
                      QuoteCase{"TwoBackslashesQuote", R"(a\\"b)", R"("a\\\\\"b")"},
                      // cmd.exe's characters mean nothing here: no shell reads the line.
                      QuoteCase{"ShellCharacters", "a&b|c<d>e^f%PATH%", "a&b|c<d>e^f%PATH%"},
                      QuoteCase{"NonAscii", "ünïcödé", "ünïcödé"}),
    [](const auto& info) { return info.param.name; });

TEST(CommandLine, ProgramIsQuotedWithoutEscapesAndArgumentsFollow) {
  auto line = command_line(R"(C:\Program Files\kiv\kiv.exe)", {"send", "two words", ""});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"("C:\Program Files\kiv\kiv.exe" send "two words" "")");
  // argv[0] takes no escapes: a trailing backslash stays single.
  auto folder_like = command_line(R"(C:\odd\)", {});
  ASSERT_TRUE(folder_like);
  EXPECT_EQ(*folder_like, R"("C:\odd\")");
}

// argv[0] ends at the next quote whatever precedes it: a program path holding
// a quote cannot be written, and no Windows path holds one.
TEST(CommandLine, ProgramWithAQuoteIsRefused) {
  EXPECT_FALSE(command_line(R"(C:\a"b.exe)", {"x"}));
}

}  // namespace
}  // namespace devlink::process
