// The launcher: argument vectors reach the child verbatim, the child starts
// clean (descriptors, signals, process group), and every failure and limit
// leaves no process behind.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devlink/process/child.hpp"

namespace devlink::process {
namespace {

using namespace std::chrono_literals;

// No child of this process is left, running or as a zombie.
bool no_children_left() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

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

TEST(ChildProcess, ArgumentsArriveVerbatimAndAreNeverInterpreted) {
  const std::vector<std::string> texts = {
      "--after",     "-h",        "--",         "$(touch /tmp/kiv-host-pwned)",
      "a; rm -rf /", "two words", "line\nfeed", "",
      "`id`",        "'quoted'",  "\"dq\"",     "*"};
  std::vector<std::string> argv = {"/usr/bin/printf", "%s\\0"};
  argv.insert(argv.end(), texts.begin(), texts.end());
  // printf's format is the first argument; every text after it is data.
  argv[1] = "%s\\0";
  Captured c = run_ok(argv);
  ASSERT_TRUE(c.status.success()) << c.err;
  std::vector<std::string> got;
  std::string cur;
  for (char ch : c.out) {
    if (ch == '\0') {
      got.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(ch);
    }
  }
  EXPECT_EQ(got, texts);
  EXPECT_NE(::access("/tmp/kiv-host-pwned", F_OK), 0);
  EXPECT_TRUE(no_children_left());
}

TEST(ChildProcess, ChildStartsWithOnlyStandardDescriptorsAndItsOwnGroup) {
  // A descriptor opened without close-on-exec must still not reach the child.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  Captured c =
      run_ok({"/bin/sh", "-c",
              "ls /proc/$$/fd | sort -n | tr '\\n' ' '; echo; ps -o pgid= -p $$; echo $$"});
  ::close(leaky);
  ASSERT_TRUE(c.status.success()) << c.err;
  // ls itself adds one descriptor (its directory) beyond the shell's 0 1 2.
  const auto first_nl = c.out.find('\n');
  const std::string fds = c.out.substr(0, first_nl);
  EXPECT_EQ(fds.find(" " + std::to_string(leaky) + " "), std::string::npos) << fds;
  std::string rest = c.out.substr(first_nl + 1);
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

TEST(ChildProcess, FailedExecIsAnErrorAndLeavesNoZombie) {
  for (const char* program : {"/nonexistent/kiv", "/etc/passwd", "/tmp"}) {
    auto started = launch(options_for(program, {}));
    ASSERT_FALSE(started) << program;
    EXPECT_NE(started.error().find(program), std::string::npos) << started.error();
    EXPECT_TRUE(no_children_left()) << program;
  }
}

// A NUL would reach the child as a shorter text than the caller gave: the
// launch is refused before anything runs.
TEST(ChildProcess, TextWithNulIsRefusedAndNothingRuns) {
  const std::string cut("star-1\0--after", 14);
  LaunchOptions in_argument = options_for("/bin/echo", {"ok", cut});
  LaunchOptions in_environment = options_for("/bin/echo", {"ok"});
  in_environment.extra_env = {{"KIV_TEST", cut}};
  for (const LaunchOptions& o : {in_argument, in_environment}) {
    auto started = launch(o);
    ASSERT_FALSE(started);
    EXPECT_NE(started.error().find("NUL"), std::string::npos) << started.error();
    EXPECT_TRUE(no_children_left());
  }
}

TEST(ChildProcess, DroppingARunningChildKillsAndReapsIt) {
  pid_t pid;
  {
    auto started = launch(options_for("/bin/sleep", {"30"}, Stdio::Null, Stdio::Null, Stdio::Null));
    ASSERT_TRUE(started);
    pid = started->pid();
  }
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_TRUE(no_children_left());
}

// The limits of a captured run, each leaving no process behind.
struct LimitCase {
  std::string name;
  std::vector<std::string> argv;
  CaptureLimits limits;
  bool ok;
  std::string error_part;
  friend void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
};

class CaptureLimitsTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(CaptureLimitsTest, EndsWithinLimits) {
  const LimitCase& c = GetParam();
  LaunchOptions o = options_for(c.argv.front(), {c.argv.begin() + 1, c.argv.end()});
  const auto started = std::chrono::steady_clock::now();
  auto r = run_captured(o, c.limits);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(r.has_value(), c.ok) << (r ? r->err : r.error());
  if (!r) {
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
  EXPECT_TRUE(no_children_left());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureLimitsTest,
    ::testing::Values(
        LimitCase{"Timeout", {"/bin/sleep", "30"}, {200ms}, false, "no answer within 200 ms"},
        // The outputs close but the child stays: stopped at the deadline too.
        LimitCase{"ClosesOutputsButStays",
                  {"/bin/sh", "-c", "exec >&- 2>&-; sleep 30"},
                  {300ms},
                  false,
                  "no exit within"},
        LimitCase{"OutputTooLong",
                  {"/bin/sh", "-c", "head -c 200000 /dev/zero"},
                  {5000ms, 100000},
                  false,
                  "answer longer than 100000 bytes"},
        // Both pipes full at once: read together, neither blocks the child.
        LimitCase{
            "BothPipesBusy",
            {"/bin/sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; echo done"},
            {5000ms},
            true,
            ""}),
    [](const auto& info) { return info.param.name; });

TEST(ChildProcess, CapturedErrorKeepsOnlyTheTail) {
  CaptureLimits limits;
  limits.max_err = 10;
  Captured c = run_ok({"/bin/sh", "-c", "echo first-line-long >&2; echo last >&2; exit 3"}, limits);
  EXPECT_EQ(c.status.code, 3);
  EXPECT_FALSE(c.status.signaled);
  EXPECT_LE(c.err.size(), 10u);
  EXPECT_NE(c.err.find("last"), std::string::npos);
}

}  // namespace
}  // namespace devlink::process
