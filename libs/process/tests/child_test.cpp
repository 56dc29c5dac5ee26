// The launcher's promises that hold on every system: argument vectors reach
// the child verbatim, outputs are captured within limits, and every failure,
// limit and drop leaves no process behind. The child is test_child.cpp, not a
// shell, so the same cases run on POSIX and on Windows.

#include "devlink/process/child.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace devlink::process {
namespace {

using namespace std::chrono_literals;
using test::no_children_left;

LaunchOptions helper(std::vector<std::string> steps, Stdio in = Stdio::Null,
                     Stdio out = Stdio::Pipe, Stdio err = Stdio::Pipe) {
  LaunchOptions o;
  o.program = test::test_child_path();
  o.args = std::move(steps);
  o.in = in;
  o.out = out;
  o.err = err;
  return o;
}

Captured run_ok(std::vector<std::string> steps, CaptureLimits limits = {}) {
  auto r = run_captured(helper(std::move(steps)), limits);
  if (!r) ADD_FAILURE() << r.error();
  return r ? std::move(r).value() : Captured{};
}

// Splits NUL-ended texts.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : text) {
    if (ch == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(ch);
    }
  }
  return out;
}

TEST(RunCaptured, CapturesBothOutputsAndTheExitStatus) {
  Captured c = run_ok({"out:out", "err:err", "exit:3"});
  EXPECT_EQ(c.out, "out");
  EXPECT_EQ(c.err, "err");
  EXPECT_FALSE(c.status.success());
  EXPECT_EQ(c.status.text(), "exit status 3");
}

// Large outputs on both pipes at once must not block the child.
TEST(RunCaptured, DrainsLargeOutputsOnBothPipes) {
  Captured c = run_ok({"zeros-out:300000", "zeros-err:300000"},
                      CaptureLimits{std::chrono::seconds(30), 1 << 20, 1 << 20});
  EXPECT_TRUE(c.status.success());
  EXPECT_EQ(c.out.size(), 300000u);
  EXPECT_EQ(c.err.size(), 300000u);
}

// Shell syntax, option look-alikes, and on Windows everything the command
// line's quoting rules treat specially (spaces, quotes, backslashes before
// quotes and at the end, cmd.exe's metacharacters).
// What is written to the child's standard input arrives byte for byte (line
// ends, a NUL and the Ctrl-Z that ends a text stream on Windows among them),
// more than a pipe holds included, and closing the pipe ends the input.
TEST(ChildProcess, InputArrivesUnchangedAndEndsWhenClosed) {
  auto started = launch(helper({"echo-in"}, Stdio::Pipe));
  ASSERT_TRUE(started) << started.error();
  std::string input;
  for (int i = 0; input.size() < (256 << 10); ++i) {
    input += "line " + std::to_string(i) + "\r\n\n";
    input += '\0';
    input += "\x1a\xff";
  }
  auto written = write_all(started->in, input);
  ASSERT_TRUE(written) << written.error();
  started->in.reset();
  auto ran = capture(std::move(started).value());
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(ran->status.success()) << ran->status.text();
  EXPECT_EQ(ran->out.size(), input.size());
  EXPECT_TRUE(ran->out == input);
}

TEST(ChildProcess, ArgumentsArriveVerbatimAndAreNeverInterpreted) {
  const std::vector<std::string> texts = {
      "--after",     "-h",          "--",         "$(touch /tmp/kiv-host-pwned)",
      "a; rm -rf /", "two words",   "line\nfeed", "",
      "`id`",        "'quoted'",    "\"dq\"",     "*",
      "%PATH%",      "a&b|c<d>e^f", "trailing\\", "with space\\",
      "\\\"",        "a\\\\\"b",    "tab\there",  "\\\\server\\share\\",
      "ünïcödé ✓"};
  std::vector<std::string> steps = {"args"};
  steps.insert(steps.end(), texts.begin(), texts.end());
  Captured c = run_ok(steps);
  ASSERT_TRUE(c.status.success()) << c.err;
  EXPECT_EQ(split_nul(c.out), texts);
#ifndef _WIN32
  EXPECT_NE(::access("/tmp/kiv-host-pwned", F_OK), 0);
#endif
  EXPECT_TRUE(no_children_left());
}

TEST(Launch, WorkingDirectoryAndExtraEnvironment) {
  test::set_env("DEVLINK_PROCESS_TEST_OLD", "old");
  test::set_env("DEVLINK_PROCESS_TEST_KEPT", "kept");
  const auto folder = std::filesystem::temp_directory_path();
  LaunchOptions o = helper({"cwd", "env:DEVLINK_PROCESS_TEST_OLD", "env:DEVLINK_PROCESS_TEST_NEW",
                            "env:DEVLINK_PROCESS_TEST_KEPT"});
  o.working_directory = folder.string();
  o.extra_env = {{"DEVLINK_PROCESS_TEST_OLD", "replaced"}, {"DEVLINK_PROCESS_TEST_NEW", "added"}};
  auto run = run_captured(o);
  ASSERT_TRUE(run) << run.error();
  const auto first_nl = run->out.find('\n');
  ASSERT_NE(first_nl, std::string::npos) << run->out;
  // The same folder, with or without a separator at the end.
  const auto normal = [](std::filesystem::path p) { return (p / "").lexically_normal(); };
  EXPECT_EQ(normal(run->out.substr(0, first_nl)), normal(folder)) << run->out;
  EXPECT_EQ(run->out.substr(first_nl + 1), "replaced\nadded\nkept\n");
}

// A start that fails names the program and leaves nothing running: a missing
// program, a folder, a missing working folder.
TEST(Launch, FailedStartIsAnErrorAndLeavesNoChild) {
  const std::string folder = std::filesystem::temp_directory_path().string();
  LaunchOptions missing = helper({});
  missing.program = folder + "/devlink-no-such-program";
  LaunchOptions a_folder = helper({});
  a_folder.program = folder;
  LaunchOptions bad_dir = helper({});
  bad_dir.working_directory = folder + "/devlink-no-such-folder";
  for (const LaunchOptions& o : {missing, a_folder, bad_dir}) {
    auto started = launch(o);
    ASSERT_FALSE(started) << o.program;
    EXPECT_NE(started.error().find(o.program), std::string::npos) << started.error();
    EXPECT_TRUE(no_children_left()) << o.program;
  }
#ifndef _WIN32
  EXPECT_NE(launch(bad_dir).error().find("No such file"), std::string::npos);
#endif
}

// A NUL would reach the child as a shorter text than the caller gave: the
// launch is refused before anything runs.
TEST(ChildProcess, TextWithNulIsRefusedAndNothingRuns) {
  const std::string cut("star-1\0--after", 14);
  LaunchOptions in_argument = helper({"out:ok", cut});
  LaunchOptions in_environment = helper({"out:ok"});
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
    auto started = launch(helper({"sleep:30000"}, Stdio::Null, Stdio::Null, Stdio::Null));
    ASSERT_TRUE(started) << started.error();
    pid = started->pid();
  }
  EXPECT_TRUE(test::ended_within(pid, 5s));
  EXPECT_TRUE(no_children_left());
}

// What the child started, straight through the system, is stopped with it:
// its process group on POSIX, its job on Windows.
TEST(ChildProcess, DroppingAChildKillsWhatItStarted) {
  pid_t grandchild = 0;
  {
    auto started = launch(helper({"spawn-sleeper", "sleep:30000"}));
    ASSERT_TRUE(started) << started.error();
    const std::string line = test::read_line(started->out);
    ASSERT_FALSE(line.empty());
    grandchild = static_cast<pid_t>(std::stoll(line));
  }
  EXPECT_TRUE(test::ended_within(grandchild, 5s));
}

// A child killed outright (no chance to clean up) still takes its own
// children with it: the death signal on POSIX, the closed job on Windows.
TEST(ChildProcess, ChildrenDieWithTheirParent) {
  auto started = launch(helper({"launch-sleeper", "sleep:30000"}));
  ASSERT_TRUE(started) << started.error();
  Child parent = std::move(started).value();
  const std::string line = test::read_line(parent.out);
  ASSERT_FALSE(line.empty());
  const auto grandchild = static_cast<pid_t>(std::stoll(line));
  test::kill_only(parent.pid());
  EXPECT_FALSE(parent.wait().success());
  EXPECT_TRUE(test::ended_within(grandchild, 5s));
}

// The limits of a captured run, each leaving no process behind.
struct LimitCase {
  std::string name;
  std::vector<std::string> steps;
  CaptureLimits limits;
  bool ok;
  std::string error_part;
  friend void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
};

class CaptureLimitsTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(CaptureLimitsTest, EndsWithinLimits) {
  const LimitCase& c = GetParam();
  const auto started = std::chrono::steady_clock::now();
  auto r = run_captured(helper(c.steps), c.limits);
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
        LimitCase{"Timeout", {"sleep:30000"}, {200ms}, false, "no answer within 200 ms"},
        // The outputs close but the child stays: stopped at the deadline too.
        // The deadline leaves time for a slow start (wine on a busy machine).
        LimitCase{"ClosesOutputsButStays",
                  {"close-outputs", "sleep:30000"},
                  {2000ms},
                  false,
                  "no exit within"},
        LimitCase{"OutputTooLong",
                  {"zeros-out:200000"},
                  {5000ms, 100000},
                  false,
                  "answer longer than 100000 bytes"},
        // Both pipes full at once: read together, neither blocks the child.
        LimitCase{"BothPipesBusy",
                  {"zeros-out:300000", "zeros-err:300000", "out:done"},
                  {5000ms},
                  true,
                  ""}),
    [](const auto& info) { return info.param.name; });

TEST(ChildProcess, CapturedErrorKeepsOnlyTheTail) {
  CaptureLimits limits;
  limits.max_err = 10;
  Captured c = run_ok({"err:first-line-long\n", "err:last\n", "exit:3"}, limits);
  EXPECT_EQ(c.status.code, 3);
  EXPECT_FALSE(c.status.signaled);
  EXPECT_LE(c.err.size(), 10u);
  EXPECT_NE(c.err.find("last"), std::string::npos);
}

}  // namespace
}  // namespace devlink::process
