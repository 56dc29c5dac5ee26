#pragma once
// A thin fork+exec launcher: the one way this project starts processes.
//
// Every child:
//  - runs `program` directly with an argument vector (no shell, no PATH search);
//  - leads a process group of its own, so stopping it reaches whatever it
//    started too;
//  - dies with its parent, SIGKILL included: PR_SET_PDEATHSIG(SIGKILL) is set
//    in the child, which then re-checks that its parent is still alive (it may
//    have died between fork and prctl). The death signal follows the thread
//    that forked, so launch only from threads that live as long as the child
//    should (I/O and worker pool threads, the main thread);
//  - starts with default signal dispositions, an empty signal mask and the
//    umask the parent was started with;
//  - gets only descriptors 0, 1 and 2: everything else is close-on-exec.
//
// A launch reports a failed exec (missing program, no permission) as an error
// and leaves no zombie behind.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "devlink/result.hpp"

namespace devlink::process {

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

enum class Stdio {
  Null,     // /dev/null
  Pipe,     // a pipe whose other end the parent keeps
  Inherit,  // the parent's own descriptor
};

struct LaunchOptions {
  std::string program;            // path of the executable
  std::vector<std::string> args;  // arguments after argv[0] (argv[0] is `program`)
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
  std::string working_directory;  // empty: the parent's
  // Added to (or replacing same-named entries of) the parent's environment.
  std::vector<std::pair<std::string, std::string>> extra_env;
};

struct ExitStatus {
  bool signaled = false;
  int code = 0;  // the exit code, or the signal number when signaled
  bool success() const { return !signaled && code == 0; }
  std::string text() const;  // "exit status 3", "killed by signal 9"
};

// A started child. Move-only; destroying one that was not reaped kills its
// process group and reaps it, so a child never outlives its owner.
class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }

  // The parent's ends of the pipes asked for (empty otherwise). Take them with
  // std::move when another owner (an Asio pipe) should hold them.
  UniqueFd in, out, err;

  // Sends `signal` to the child's whole process group. Only while the child is
  // not reaped yet, so the group id can never belong to another process.
  void kill_group(int signal);

  // Blocks until the child exits and reaps it. Call once.
  ExitStatus wait();

  // Reaps the child if it has exited; nothing (and no reaping) otherwise.
  bool try_wait(ExitStatus& status);

 private:
  friend Result<Child, std::string> launch(const LaunchOptions& options);
  pid_t pid_ = -1;
};

// Starts a child. The error text names the program and the reason. A NUL in
// the program, an argument or an environment entry is refused before any
// fork: the child would get that text cut short.
Result<Child, std::string> launch(const LaunchOptions& options);

// The umask children start with; a program that sets its own stricter one at
// start records the original here first.
void set_child_umask(mode_t mask);

// What a bounded run of a short command produced.
struct Captured {
  ExitStatus status;
  std::string out;  // whole standard output (up to the limit)
  std::string err;  // the tail of standard error (up to the limit)
};

struct CaptureLimits {
  std::chrono::milliseconds timeout{30'000};
  std::size_t max_out = 1 << 20;   // more fails the run: an answer cut short is no answer
  std::size_t max_err = 64 << 10;  // only the tail is kept
};

// Runs a command with standard input on /dev/null and both outputs captured,
// reading them together so neither pipe can fill up and block the child.
// Fails (after killing the child's group and reaping it) when the child
// outlives the timeout or writes more than `max_out` bytes of output.
Result<Captured, std::string> run_captured(const LaunchOptions& options,
                                           const CaptureLimits& limits = {});

// The capturing half of run_captured, for a child already launched with its
// standard output and error on pipes: a caller that must tell a failed start
// from a failed run launches first. Error texts name no path.
Result<Captured, std::string> capture(Child child, const CaptureLimits& limits = {});

}  // namespace devlink::process
