#include "devlink/process/child.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace devlink::process {
namespace {

LaunchOptions command(std::string program, std::vector<std::string> args) {
  LaunchOptions options;
  options.program = std::move(program);
  options.args = std::move(args);
  return options;
}

LaunchOptions shell(std::string script) { return command("/bin/sh", {"-c", std::move(script)}); }

TEST(RunCaptured, CapturesBothOutputsAndTheExitStatus) {
  auto run = run_captured(shell("printf out; printf err >&2; exit 3"));
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, "out");
  EXPECT_EQ(run->err, "err");
  EXPECT_FALSE(run->status.success());
  EXPECT_EQ(run->status.text(), "exit status 3");
}

// Large outputs on both pipes at once must not block the child.
TEST(RunCaptured, DrainsLargeOutputsOnBothPipes) {
  auto run = run_captured(shell("head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"),
                          CaptureLimits{std::chrono::seconds(30), 1 << 20, 1 << 20});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out.size(), 300000u);
  EXPECT_EQ(run->err.size(), 300000u);
}

TEST(Launch, WorkingDirectoryAndExtraEnvironment) {
  ::setenv("DEVLINK_PROCESS_TEST_OLD", "old", 1);
  LaunchOptions options = shell("pwd; echo \"$DEVLINK_PROCESS_TEST_OLD $DEVLINK_PROCESS_TEST_NEW\"");
  options.working_directory = "/tmp";
  options.extra_env = {{"DEVLINK_PROCESS_TEST_OLD", "replaced"}, {"DEVLINK_PROCESS_TEST_NEW", "added"}};
  auto run = run_captured(options);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, "/tmp\nreplaced added\n");
}

TEST(Launch, MissingWorkingDirectoryFailsWithoutAZombie) {
  LaunchOptions bad_dir = command("/bin/true", {});
  bad_dir.working_directory = "/nonexistent/dir";
  auto no_dir = launch(bad_dir);
  ASSERT_FALSE(no_dir);
  EXPECT_NE(no_dir.error().find("No such file"), std::string::npos) << no_dir.error();
  // The failed child was reaped: none is left to wait for.
  int raw = 0;
  EXPECT_EQ(::waitpid(-1, &raw, WNOHANG), -1);
}

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...), or 0.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? 0 : text[paren + 2];
}

TEST(Child, DroppingAChildKillsItsWholeGroup) {
  pid_t grandchild = 0;
  {
    auto started = launch(shell("sleep 30 & echo $!; wait"));
    ASSERT_TRUE(started) << started.error();
    char buf[32] = {};
    const ssize_t n = ::read(started->out.get(), buf, sizeof buf - 1);
    ASSERT_GT(n, 0);
    grandchild = static_cast<pid_t>(std::atoi(buf));
  }
  // The grandchild was in the child's group. It is gone once it no longer
  // exists or is a zombie waiting for whoever adopted it.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(grandchild, 0) != 0 || process_state(grandchild) == 'Z';
    if (!gone) ::usleep(10'000);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace devlink::process
