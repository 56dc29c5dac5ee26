// The session file: created for the user alone (owner read/write only
// whatever the umask on POSIX, an access list for the user on Windows), read
// back as written, replaced whole, never quoted when it is unusable, and kept
// in the configuration folder each system has.

#include "session.hpp"

#include <fstream>
#include <list>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "devlink/testing/file_access.hpp"
#include "devlink/testing/scoped_dir.hpp"
#include "devlink/testing/scoped_env.hpp"
#include "devlink/testing/wine.hpp"

namespace kiv_link {
namespace {

namespace fs = std::filesystem;
using devlink::testing::per_test_path;
using devlink::testing::private_access_problem;
using devlink::testing::ScopedDir;
using devlink::testing::under_wine;

// Put into each sample session and most of the unusable contents below; since the error texts are
// compared whole, a message that quoted it would fail the test.
const std::string kSecret = "SECRET-token-0123456789";

// The literal has to stay a valid address record, because the parsed value is dereferenced at
// once. Only `device` varies, which lets a test tell one saved session from another.
Session sample(std::string device = "int-phone") {
  auto record = devlink::p2p::AddressRecord::from_json(
      R"({"id":"00000000000000000000000000000000000000000000000000000000000000ff",)"
      R"("relay":null,"addrs":["127.0.0.1:4433"]})");
  return Session{*record, kSecret, std::move(device), "mobile-gw"};
}

TEST(Session, IsCreatedPrivateToTheUser) {
  ScopedDir dir(per_test_path("kiv-link-session"));
#ifndef _WIN32
  // With a umask of 0 no permission bit is taken away, so the 0700 and 0600 expected below must
  // come from the modes the code itself asks for. Under a umask of 077, a file created with 0666
  // would end up as 0600 and pass unnoticed.
  const devlink::testing::ScopedUmask permissive(0);
#endif
  // Two levels deep, and both are checked for 0700 below: a parent made on the way is held to the
  // same rule as the folder itself.
  const fs::path folder = dir.path() / "config" / "kiv-link";
  ASSERT_TRUE(ensure_private_dir(folder));
  const fs::path file = folder / "session.json";
  ASSERT_TRUE(save_session(file, sample()));
  // Only the session is left: no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  // Stands after the save and the count of files, so those are still checked under Wine; the skip
  // leaves the test before the access checks.
  if (under_wine()) {
    GTEST_SKIP() << "wine keeps no access lists on this file system: who may read the session "
                    "is checked on Windows itself and on POSIX";
  }
  EXPECT_EQ(private_access_problem(dir.path() / "config", 0700), "");
  EXPECT_EQ(private_access_problem(folder, 0700), "");
  EXPECT_EQ(private_access_problem(file, 0600), "");
}

TEST(Session, IsReadBackAsWrittenAndReplacedWhole) {
  ScopedDir dir(per_test_path("kiv-link-session"));
  const fs::path file = dir.path() / "session.json";
  ASSERT_TRUE(save_session(file, sample("first")));
  // Saves over an existing file: the access check and the load that follow see the result of a
  // replacement, not of a first creation.
  ASSERT_TRUE(save_session(file, sample("second")));
  EXPECT_EQ(private_access_problem(file, 0600), "");
  auto loaded = load_session(file);
  ASSERT_TRUE(loaded) << loaded.error();
  // A fresh sample() serves as the expected value, as its address comes from the same constant
  // text each time.
  EXPECT_EQ(loaded->addr, sample().addr);
  EXPECT_EQ(loaded->token, kSecret);
  EXPECT_EQ(loaded->device, "second");
  EXPECT_EQ(loaded->endpoint, "mobile-gw");
}

TEST(Session, MissingFileSaysToPairFirst) {
  ScopedDir dir(per_test_path("kiv-link-session"));
  auto loaded = load_session(dir.path() / "none.json");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "no session at " + (dir.path() / "none.json").string() +
                                ": pair first (kiv-link pair --help)");
}

// One unusable file: `content` is written as it stands, and `why` is the reason expected between
// the parentheses of the error. PrintTo makes GoogleTest show a case by its name alone.
struct Unusable {
  const char* name;
  std::string content;
  std::string why;
  friend void PrintTo(const Unusable& c, std::ostream* os) { *os << c.name; }
};

class UnusableSession : public ::testing::TestWithParam<Unusable> {};

TEST_P(UnusableSession, IsRefusedWithoutQuotingIt) {
  ScopedDir dir(per_test_path("kiv-link-session"));
  const fs::path file = dir.path() / "session.json";
  // The stream is a temporary, closed at the end of this statement, so the content is on file
  // before the permissions are set and the session is loaded.
  std::ofstream(file) << GetParam().content;
  // The owner's alone, as the tool writes it: only its content is wrong.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  auto loaded = load_session(file);
  ASSERT_FALSE(loaded);
  // Equality rather than a search for the reason: anything added to the message, such as part of
  // the content, fails the case.
  EXPECT_EQ(loaded.error(),
            "the session " + file.string() + " is unusable (" + GetParam().why + "); pair again");
}

// The reasons also pin the order of the checks. 71680 blanks are no JSON object either, yet are
// reported as too large, so size comes first; "token_not_a_text" has no addr as well, yet the
// complaint is about the token, so the three texts are checked before the address.
INSTANTIATE_TEST_SUITE_P(
    Files, UnusableSession,
    ::testing::Values(
        Unusable{"cut_short", R"({"token":")" + kSecret, "not one JSON object"},
        Unusable{"not_an_object", R"([")" + kSecret + R"("])", "not one JSON object"},
        Unusable{"no_device", R"({"token":")" + kSecret + R"(","endpoint":"e","addr":{}})",
                 "token, device or endpoint missing"},
        Unusable{"token_not_a_text", R"({"token":1,"device":"d","endpoint":"e"})",
                 "token, device or endpoint missing"},
        Unusable{"no_addr", R"({"token":")" + kSecret + R"(","device":"d","endpoint":"e"})",
                 "addr missing"},
        Unusable{"bad_addr",
                 R"({"token":")" + kSecret + R"(","device":"d","endpoint":"e","addr":{"id":1}})",
                 "address record: missing member \"relay\""},
        Unusable{"too_large", std::string(70 * 1024, ' '), "too large"}),
    [](const auto& info) { return std::string(info.param.name); });

// One environment and the session path expected from it.
struct PathCase {
  const char* name;
  // The variables set for the case; the others the configuration folder is
  // read from are removed.
  std::vector<std::pair<const char*, const char*>> env;
  const char* path;  // nullptr: no default place
  friend void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }
};

class DefaultPath : public ::testing::TestWithParam<PathCase> {};

#ifdef _WIN32
const char* const kConfigVariables[] = {"APPDATA"};
#else
// The loop below goes through these names, not through a case's own list: a variable that a case
// sets but that is absent here would be silently ignored.
const char* const kConfigVariables[] = {"XDG_CONFIG_HOME", "HOME"};
#endif

TEST_P(DefaultPath, FollowsTheConfigurationFolder) {
  // A list builds each element in place and never moves it, whereas a growing vector would have to
  // relocate its elements.
  std::list<devlink::testing::ScopedEnv> env;
  for (const char* name : kConfigVariables) {
    // Stays null when the case does not name the variable, which asks for its removal. In
    // "relative_home", XDG_CONFIG_HOME gets null and HOME gets "home".
    const char* value = nullptr;
    for (const auto& [set, to] : GetParam().env) {
      // Compares the characters; two plain `const char*` would be compared by address.
      if (std::string_view(set) == name) value = to;
    }
    env.emplace_back(name, value);
  }
  auto path = default_session_path();
  if (GetParam().path) {
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(path->string(), GetParam().path);
  } else {
    EXPECT_FALSE(path);
  }
}

#ifdef _WIN32
// APPDATA is the one source here, so a relative or absent value leaves no default path.
const PathCase kPathCases[] = {
    {"appdata",
     {{"APPDATA", "C:\\Users\\u\\AppData\\Roaming"}},
     "C:\\Users\\u\\AppData\\Roaming\\kiv-link\\session.json"},
    {"relative_appdata_ignored", {{"APPDATA", "AppData"}}, nullptr},
    {"no_appdata", {}, nullptr},
};
#else
// A relative XDG_CONFIG_HOME counts as unset and HOME is used in its place; a relative HOME has
// nothing after it, so no path results.
const PathCase kPathCases[] = {
    {"xdg_first",
     {{"XDG_CONFIG_HOME", "/x/conf"}, {"HOME", "/home/u"}},
     "/x/conf/kiv-link/session.json"},
    {"home_without_xdg", {{"HOME", "/home/u"}}, "/home/u/.config/kiv-link/session.json"},
    {"relative_xdg_ignored",
     {{"XDG_CONFIG_HOME", "conf"}, {"HOME", "/home/u"}},
     "/home/u/.config/kiv-link/session.json"},
    {"neither", {}, nullptr},
    {"relative_home", {{"HOME", "home"}}, nullptr},
};
#endif

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Environments, DefaultPath, ::testing::ValuesIn(kPathCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiv_link
