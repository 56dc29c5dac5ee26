// What only POSIX children have: a clean start (descriptors, signal mask and
// dispositions, a process group of their own) and exec failures that leave no
// zombie. Built on POSIX systems only; child_test.cpp holds what every system
// shares.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devlink/process/child.hpp"
#include "support.hpp"

namespace devlink::process {
namespace {

using test::no_children_left;

LaunchOptions options_for(std::string program, std::vector<std::string> args,
                          Stdio in = Stdio::Null, Stdio out = Stdio::Pipe,
                          Stdio err = Stdio::Pipe) {
  LaunchOptions o;
  o.program = std::move(program);
  o.args = std::move(args);
  o.in = in;
  o.out = out;
  o.err = err;
  return o;
}

Captured run_ok(std::vector<std::string> argv, CaptureLimits limits = {}) {
  LaunchOptions o;
  o.program = argv.front();
  o.args.assign(argv.begin() + 1, argv.end());
  auto r = run_captured(o, limits);
  if (!r) ADD_FAILURE() << r.error();
  return r ? std::move(r).value() : Captured{};
}

TEST(ChildProcess, ChildStartsWithOnlyStandardDescriptorsAndItsOwnGroup) {
  // A descriptor opened without close-on-exec must still not reach the child.
  // It is told apart by what it refers to, not by its number: the child's own
  // descriptors (a directory being listed, a pipe of the shell) take numbers
  // too, and may take the same one.
  const int leaky = ::memfd_create("devlink-leak-probe", 0);
  ASSERT_GE(leaky, 3);
  Captured c =
      run_ok({"/bin/sh", "-c", "ls -l /proc/self/fd; echo ---; ps -o pgid= -p $$; echo $$"});
  ::close(leaky);
  ASSERT_TRUE(c.status.success()) << c.err;
  const auto split = c.out.find("---\n");
  ASSERT_NE(split, std::string::npos) << c.out;
  const std::string fds = c.out.substr(0, split);
  EXPECT_EQ(fds.find("devlink-leak-probe"), std::string::npos) << fds;
  const std::string rest = c.out.substr(split + 4);
  const long pgid = std::stol(rest);
  const long pid = std::stol(rest.substr(rest.find('\n') + 1));
  EXPECT_EQ(pgid, pid) << "the child leads its own process group";
}

TEST(ChildProcess, SignalMaskAndDispositionsAreReset) {
  sigset_t term, saved;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &saved);
  auto old_int = ::signal(SIGINT, SIG_IGN);
  auto started = launch(options_for("/bin/sleep", {"30"}, Stdio::Null, Stdio::Null, Stdio::Null));
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ::signal(SIGINT, old_int);
  ASSERT_TRUE(started) << started.error();
  Child child = std::move(started).value();
  child.kill_group(SIGINT);  // ignored by the host, not by the child
  const ExitStatus s = child.wait();
  EXPECT_TRUE(s.signaled);
  EXPECT_EQ(s.code, SIGINT);
}

// A file without exec permission: exec fails in the child, which is reaped.
TEST(ChildProcess, FailedExecIsAnErrorAndLeavesNoZombie) {
  const char* program = "/etc/passwd";
  auto started = launch(options_for(program, {}));
  ASSERT_FALSE(started) << program;
  EXPECT_NE(started.error().find(program), std::string::npos) << started.error();
  EXPECT_TRUE(no_children_left()) << program;
}

}  // namespace
}  // namespace devlink::process
