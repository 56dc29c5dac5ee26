#pragma once
// A directory a test owns: created empty when the test starts and removed with
// everything in it when the owner goes, on every exit path (a failed assertion
// or an exception included).

#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

namespace devlink::testing {

class ScopedDir {
 public:
  // A leftover at `path` (from a run that crashed) is removed first.
  explicit ScopedDir(std::filesystem::path path) : path_(std::move(path)) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ScopedDir(const ScopedDir&) = delete;
  ScopedDir& operator=(const ScopedDir&) = delete;
  ~ScopedDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// "<temp>/<prefix>-<pid>-<suite>.<test>": unique to this process and this
// test, so that test runs side by side (other worktrees, other binaries) never
// share a folder.
inline std::filesystem::path per_test_path(std::string_view prefix) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(prefix) + "-" + std::to_string(::getpid());
  if (info) name += "-" + std::string(info->test_suite_name()) + "." + info->name();
  for (char& c : name) {
    if (c == '/') c = '_';  // parameterised names hold slashes
  }
  return std::filesystem::temp_directory_path() / name;
}

}  // namespace devlink::testing
