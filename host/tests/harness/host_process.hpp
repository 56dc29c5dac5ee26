#pragma once
// Runs kiv-mobile-host as the real program for tests and the bench: pair-code
// to its end, run in the background with its error output read line by line
// on a thread of its own; every wait has a deadline and the host is killed
// (and reaped) on every exit path.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devlink/p2p/address_record.hpp"
#include "devlink/process/child.hpp"

namespace kiv_host_test {

using namespace std::chrono_literals;

struct PairCodeRun {
  devlink::process::ExitStatus status;
  std::string out;
  std::string err;
};

PairCodeRun run_pair_code(const std::filesystem::path& state_dir,
                          const std::string& id = "mobile-gw");
// Runs the host with `args` to its end, its output captured.
PairCodeRun run_host_command(std::vector<std::string> args);

class HostProcess {
 public:
  // Starts `run --id mobile-gw --state-dir <state_dir>` with the stub as the
  // controlled program and STUB_KIV_DIR = scratch_dir.
  HostProcess(const std::filesystem::path& state_dir, const std::filesystem::path& scratch_dir,
              std::vector<std::string> extra_args = {});
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The address from the beacon line, or nothing when none came in time.
  std::optional<devlink::p2p::AddressRecord> wait_beacon(std::chrono::milliseconds limit = 30s);
  // Waits for a log line containing `part`; returns it.
  std::optional<std::string> wait_line(const std::string& part,
                                       std::chrono::milliseconds limit = 30s);
  std::vector<std::string> lines() const;
  std::string all_output() const;

  // Kills the host with everything it started (a forced kill).
  void kill();
#ifndef _WIN32
  void signal(int sig);
#endif
  // Reaps the host; nothing when it did not exit in time.
  std::optional<devlink::process::ExitStatus> wait(std::chrono::milliseconds limit = 10s);

 private:
  void read_lines(devlink::process::UniqueFd pipe);

  devlink::process::Child child_;
  pid_t pid_ = -1;
  std::optional<devlink::process::ExitStatus> exited_;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

#ifndef _WIN32
// Processes whose parent is `parent` (zombies included), with their command
// lines, read from /proc: Linux only.
struct ProcessInfo {
  pid_t pid;
  char state;
  std::string cmdline;
};
std::vector<ProcessInfo> children_of(pid_t parent);

// True when `pid` exists and is not a zombie.
bool process_running(pid_t pid);
#endif

}  // namespace kiv_host_test
