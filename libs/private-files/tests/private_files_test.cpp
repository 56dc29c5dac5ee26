// Private files: whatever makes or renames them leaves them to the user alone
// (modes 0700/0600 under any umask on POSIX, an access list for the user on
// Windows), a new file never overwrites one that exists, and a finished file
// takes its name in one step, over an old one or beside it as asked.

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "devlink/private_files.hpp"
#include "devlink/testing/file_access.hpp"
#include "devlink/testing/scoped_dir.hpp"
#include "devlink/testing/wine.hpp"

namespace devlink::private_files {
namespace {

namespace fs = std::filesystem;
using devlink::testing::per_test_path;
using devlink::testing::ScopedDir;

std::string content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// An ordinary file, made the way any program would (mode 0644 under the
// usual umask, the folder's inherited access list on Windows).
void write_plain(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct AccessCase {
  const char* name;
  // Makes the file or folder in `dir` the case is about and yields its path.
  std::function<fs::path(const fs::path& dir)> make;
  unsigned posix_mode;
  friend void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.name; }
};

class PrivateAccess : public ::testing::TestWithParam<AccessCase> {};

TEST_P(PrivateAccess, AdmitsTheUserAlone) {
  const ScopedDir scratch(per_test_path("private-files"));
#ifndef _WIN32
  // Nothing may depend on a umask that would make them private anyway.
  const devlink::testing::ScopedUmask permissive(0);
#endif
  const fs::path made = GetParam().make(scratch.path());
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(fs::exists(made));
  if (devlink::testing::under_wine()) {
    GTEST_SKIP() << "wine keeps no access lists on this file system: the access list is "
                    "checked on Windows itself";
  }
  EXPECT_EQ(devlink::testing::private_access_problem(made, GetParam().posix_mode), "");
}

INSTANTIATE_TEST_SUITE_P(
    Made, PrivateAccess,
    ::testing::Values(AccessCase{"new_folder",
                                 [](const fs::path& dir) {
                                   EXPECT_TRUE(create_private_dir(dir / "folder"));
                                   return dir / "folder";
                                 },
                                 0700},
                      AccessCase{"new_file",
                                 [](const fs::path& dir) {
                                   EXPECT_TRUE(write_new_private_file(dir / "file", "text"));
                                   return dir / "file";
                                 },
                                 0600},
                      AccessCase{"file_replacing_a_plain_one",
                                 [](const fs::path& dir) {
                                   write_plain(dir / "file", "old");
                                   EXPECT_TRUE(write_new_private_file(dir / "file.tmp", "new"));
                                   EXPECT_TRUE(replace_file(dir / "file.tmp", dir / "file"));
                                   return dir / "file";
                                 },
                                 0600},
                      AccessCase{"plain_file_narrowed",
                                 [](const fs::path& dir) {
                                   write_plain(dir / "file", "old");
                                   EXPECT_TRUE(make_private_file(dir / "file"));
                                   return dir / "file";
                                 },
                                 0600},
                      AccessCase{"missing_file_made",
                                 [](const fs::path& dir) {
                                   EXPECT_TRUE(make_private_file(dir / "file"));
                                   return dir / "file";
                                 },
                                 0600}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriteNewPrivateFile, LeavesAFileThatExistsAsItWas) {
  const ScopedDir scratch(per_test_path("private-files"));
  const fs::path file = scratch.path() / "file";
  write_plain(file, "old");
  auto written = write_new_private_file(file, "new");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().rfind("cannot create " + file.string() + ": ", 0), 0u)
      << written.error();
  EXPECT_EQ(content(file), "old");
}

// Naming a finished file: publishing never replaces, replacing always does,
// and the finished file's temporary name is gone either way.
struct NamingCase {
  const char* name;
  bool replace;         // replace_file, else publish_unless_exists
  bool target_exists;   // a file holding "old" has the name already
  bool named;           // the result: the new file took the name
  const char* content;  // what the name holds afterwards
  friend void PrintTo(const NamingCase& c, std::ostream* os) { *os << c.name; }
};

class Naming : public ::testing::TestWithParam<NamingCase> {};

TEST_P(Naming, TakesTheNameInOneStepAsAsked) {
  const NamingCase& c = GetParam();
  const ScopedDir scratch(per_test_path("private-files"));
  const fs::path from = scratch.path() / "file.tmp";
  const fs::path to = scratch.path() / "file";
  if (c.target_exists) write_plain(to, "old");
  ASSERT_TRUE(write_new_private_file(from, "new"));
  auto result = c.replace ? replace_file(from, to) : publish_unless_exists(from, to);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, c.named);
  EXPECT_EQ(content(to), c.content);
  EXPECT_FALSE(fs::exists(from));
}

INSTANTIATE_TEST_SUITE_P(Cases, Naming,
                         ::testing::Values(NamingCase{"publish_new", false, false, true, "new"},
                                           NamingCase{"publish_beside_old", false, true, false,
                                                      "old"},
                                           NamingCase{"replace_nothing", true, false, true, "new"},
                                           NamingCase{"replace_old", true, true, true, "new"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Replacing, FailureLeavesTheTargetAndRemovesTheFinishedFile) {
  const ScopedDir scratch(per_test_path("private-files"));
  const fs::path from = scratch.path() / "file.tmp";
  // A folder with something in it can never be replaced by a file.
  const fs::path to = scratch.path() / "folder";
  fs::create_directories(to);
  write_plain(to / "kept", "kept");
  ASSERT_TRUE(write_new_private_file(from, "new"));
  auto result = replace_file(from, to);
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
  EXPECT_EQ(content(to / "kept"), "kept");
  EXPECT_FALSE(fs::exists(from));
}

}  // namespace
}  // namespace devlink::private_files
