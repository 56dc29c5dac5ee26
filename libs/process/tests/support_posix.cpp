/*
 * Asks the kernel about processes through /proc, waitid and kill, keeping no record of its own
 * between calls.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "support.hpp"

namespace devlink::process::test {

namespace {

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...), or 0.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name sits in parentheses and may itself contain ')', so the last one ends it: "7
  // (a) b) S 1" gives 'S'.
  const auto paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() ? 0 : text[paren + 2];
}

}  // namespace

std::string test_child_path() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() /
          "devlink_process_test_child")
      .string();
}

bool no_children_left() {
  siginfo_t info{};
  // WNOWAIT leaves an exited child unreaped, so asking changes nothing; with children still
  // running waitid returns 0, which counts as not none.
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

bool ended_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Gone once it no longer exists or is a zombie waiting for whoever adopted it.
    if (::kill(pid, 0) != 0 || process_state(pid) == 'Z') return true;
    // Checked after the process state, so even a zero limit looks once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void kill_only(pid_t pid) {
  ::kill(pid, SIGKILL);
}

void set_env(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace devlink::process::test
