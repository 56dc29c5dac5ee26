#pragma once
// What the process tests need from the system they run on, one implementation
// per system (support_posix.cpp, support_windows.cpp).

#include <chrono>
#include <string>

#include "devlink/process/child.hpp"

namespace devlink::process::test {

// The helper program test_child.cpp builds, beside this test program.
std::string test_child_path();

// No child of this process is left running (nor, on POSIX, as a zombie).
bool no_children_left();

// Waits (bounded) until process `pid` has ended; a zombie counts as ended.
bool ended_within(pid_t pid, std::chrono::milliseconds limit);

// Ends process `pid` alone at once (SIGKILL, TerminateProcess), not its group or job.
void kill_only(pid_t pid);

// Sets a variable of this process's environment.
void set_env(const std::string& name, const std::string& value);

// Reads up to the first line feed (which is dropped); bounded by the writer's
// lifetime and by `max` bytes.
std::string read_line(UniqueFd& pipe, std::size_t max = 4096);

}  // namespace devlink::process::test
