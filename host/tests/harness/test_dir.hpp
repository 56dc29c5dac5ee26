/*
 * Names a directory after the running test, its tag and the process id, so parallel test processes
 * stay apart, and ties its removal to a scope.
 */
#pragma once
// A fresh scratch directory per test, removed afterwards.

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace kiv_host_test {

inline std::filesystem::path fresh_test_dir(const std::string& tag) {
  // Null outside a running test, so call this from a test body or fixture.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "-" + info->name();
  for (char& c : name) {
    // Parameterized names such as Cases/EventLines would otherwise nest directories.
    if (c == '/') c = '_';
  }
  auto dir = std::filesystem::temp_directory_path() /
             ("kiv-host-" + tag + "-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

struct ScopedDir {
  std::filesystem::path path;
  explicit ScopedDir(const std::string& tag) : path(fresh_test_dir(tag)) {}
  ~ScopedDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace kiv_host_test
