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

}  // namespace
}  // namespace devlink::utf8
