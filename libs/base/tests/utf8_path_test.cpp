// Paths and their UTF-8 texts: a name beyond ASCII (and beyond the code page
// of a Windows system) becomes the path it names, and back the same text.

#include "devlink/utf8_path.hpp"

#include <gtest/gtest.h>

namespace devlink {
namespace {

struct PathCase {
  const char* name;
  std::string text;
  std::u16string utf16;  // the same name in UTF-16
  friend void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }
};

class Utf8Path : public ::testing::TestWithParam<PathCase> {};

TEST_P(Utf8Path, NamesTheSameFileBothWays) {
  const std::filesystem::path path = path_from_utf8(GetParam().text);
  EXPECT_TRUE(path.u16string() == GetParam().utf16);
  EXPECT_EQ(utf8_path(path), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Names, Utf8Path,
    ::testing::Values(PathCase{"ascii", "kiv-link/session.json", u"kiv-link/session.json"},
                      PathCase{"latin", "Jos\xc3\xa9/caf\xc3\xa9.json",
                               u"Jos\u00e9/caf\u00e9.json"},
                      PathCase{"cyrillic_and_cjk", "\xd0\x98\xd0\xb2\xd0\xb0\xe6\x9d\xb1",
                               u"\u0418\u0432\u0430\u6771"},
                      PathCase{"beyond_16_bits", "key-\xf0\x9f\x94\x91", u"key-\U0001F511"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace devlink
