// What only Windows children have: UTF-16 texts (so text that is not UTF-8
// cannot pass), environment names that ignore case, and inheritance limited
// to the three standard handles. Built on Windows only; child_test.cpp holds
// what every system shares.

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devlink/process/child.hpp"
#include "support.hpp"

namespace devlink::process {
namespace {

LaunchOptions helper(std::vector<std::string> steps) {
  LaunchOptions o;
  o.program = test::test_child_path();
  o.args = std::move(steps);
  return o;
}

// The child's command line is UTF-16: a text that is not UTF-8 has no faithful
// form there, so it is refused before anything runs.
TEST(WindowsChild, TextThatIsNotUtf8IsRefused) {
  LaunchOptions in_argument = helper({"out:ok", "caf\xe9"});
  LaunchOptions in_environment = helper({"out:ok"});
  in_environment.extra_env = {{"KIV_TEST", "\xff\xfe"}};
  for (const LaunchOptions& o : {in_argument, in_environment}) {
    auto started = launch(o);
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().find("UTF-8"), std::string::npos) << started.error();
    EXPECT_TRUE(test::no_children_left());
  }
}

// Windows names are one variable whatever their case: an extra entry replaces
// the parent's, it does not sit beside it.
TEST(WindowsChild, ExtraEnvironmentReplacesANameOfAnotherCase) {
  test::set_env("DEVLINK_PROCESS_CASE", "old");
  LaunchOptions o = helper({"env:DEVLINK_PROCESS_CASE"});
  o.extra_env = {{"devlink_process_case", "new"}};
  auto run = run_captured(o);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, "new\n");
}

// An inheritable handle of the parent that is not one of the three standard
// ones stays out of the child: once the parent closes its own, nothing holds
// the file and it opens exclusively again while the child runs.
TEST(WindowsChild, OnlyTheStandardHandlesAreInherited) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("devlink-inherit-" + std::to_string(::GetCurrentProcessId()));
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  HANDLE leaky = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, &sa, CREATE_ALWAYS,
                               FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(leaky, INVALID_HANDLE_VALUE);
  LaunchOptions o = helper({"sleep:30000"});
  o.out = o.err = Stdio::Null;
  auto started = launch(o);
  ::CloseHandle(leaky);
  ASSERT_TRUE(started) << started.error();
  HANDLE again = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                               FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  EXPECT_NE(again, INVALID_HANDLE_VALUE) << "the child holds the parent's handle";
  if (again != INVALID_HANDLE_VALUE) ::CloseHandle(again);
}

}  // namespace
}  // namespace devlink::process
