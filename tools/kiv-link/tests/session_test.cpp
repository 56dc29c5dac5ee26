// The session file: created owner read/write only whatever the umask, read
// back as written, replaced whole, and never quoted when it is unusable.

#include "session.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "devlink/testing/scoped_dir.hpp"

namespace kiv_link {
namespace {

namespace fs = std::filesystem;
using devlink::testing::per_test_path;
using devlink::testing::ScopedDir;

const std::string kSecret = "SECRET-token-0123456789";

Session sample(std::string device = "int-phone") {
  auto record = devlink::p2p::AddressRecord::from_json(
      R"({"id":"00000000000000000000000000000000000000000000000000000000000000ff",)"
      R"("relay":null,"addrs":["127.0.0.1:4433"]})");
  return Session{*record, kSecret, std::move(device), "mobile-gw"};
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets the umask for the life of the object.
struct Umask {
  explicit Umask(mode_t mask) : old(::umask(mask)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

TEST(Session, IsCreatedOwnerOnlyUnderAPermissiveUmask) {
  ScopedDir dir(per_test_path("kiv-link-session"));
  const Umask permissive(0);
  ASSERT_TRUE(ensure_private_dir(dir.path() / "config" / "kiv-link"));
  EXPECT_EQ(mode_of(dir.path() / "config"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "config" / "kiv-link"), 0700u);
  const fs::path file = dir.path() / "config" / "kiv-link" / "session.json";
  ASSERT_TRUE(save_session(file, sample()));
  EXPECT_EQ(mode_of(file), 0600u);
  // Only the session is left: no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(Session, IsReadBackAsWrittenAndReplacedWhole) {
  ScopedDir dir(per_test_path("kiv-link-session"));
  const fs::path file = dir.path() / "session.json";
  ASSERT_TRUE(save_session(file, sample("first")));
  ASSERT_TRUE(save_session(file, sample("second")));
  EXPECT_EQ(mode_of(file), 0600u);
  auto loaded = load_session(file);
  ASSERT_TRUE(loaded) << loaded.error();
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
  std::ofstream(file) << GetParam().content;
  auto loaded = load_session(file);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(),
            "the session " + file.string() + " is unusable (" + GetParam().why + "); pair again");
}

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

struct PathCase {
  const char* name;
  const char* xdg;   // nullptr: unset
  const char* home;  // nullptr: unset
  const char* path;  // nullptr: no default place
  friend void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }
};

class DefaultPath : public ::testing::TestWithParam<PathCase> {};

void set_or_unset(const char* name, const char* value) {
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

TEST_P(DefaultPath, FollowsTheConfigurationFolder) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  const std::optional<std::string> saved_xdg = xdg ? std::optional<std::string>(xdg) : std::nullopt;
  const std::optional<std::string> saved_home =
      home ? std::optional<std::string>(home) : std::nullopt;
  set_or_unset("XDG_CONFIG_HOME", GetParam().xdg);
  set_or_unset("HOME", GetParam().home);
  auto path = default_session_path();
  set_or_unset("XDG_CONFIG_HOME", saved_xdg ? saved_xdg->c_str() : nullptr);
  set_or_unset("HOME", saved_home ? saved_home->c_str() : nullptr);
  if (GetParam().path) {
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(path->string(), GetParam().path);
  } else {
    EXPECT_FALSE(path);
  }
}

INSTANTIATE_TEST_SUITE_P(Environments, DefaultPath,
                         ::testing::Values(PathCase{"xdg_first", "/x/conf", "/home/u",
                                                    "/x/conf/kiv-link/session.json"},
                                           PathCase{"home_without_xdg", nullptr, "/home/u",
                                                    "/home/u/.config/kiv-link/session.json"},
                                           PathCase{"relative_xdg_ignored", "conf", "/home/u",
                                                    "/home/u/.config/kiv-link/session.json"},
                                           PathCase{"neither", nullptr, nullptr, nullptr},
                                           PathCase{"relative_home", nullptr, "home", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kiv_link
