#pragma once
// A thin launcher: the one way this project starts processes. One implementation
// per system, chosen at build time behind this interface: fork+exec on POSIX
// (child_posix.cpp), CreateProcessW on Windows (child_windows.cpp).
//
// Every child, on both systems:
//  - runs `program` directly with an argument vector: no shell, no search path
//    (on Windows the vector becomes one command line, quoted so that the C
//    runtime's parser gives every argument back verbatim: command_line.hpp);
//  - is stopped together with whatever it started (kill(), destruction);
//  - dies with its parent, however the parent ends;
//  - gets only its three standard handles;
//  - receives texts exactly: one that could not arrive whole (a NUL anywhere;
//    on Windows also text that is not UTF-8) is refused before anything runs.
//
// POSIX:
//  - the child leads a process group of its own, so stopping it reaches
//    whatever it started too;
//  - it dies with its parent through PR_SET_PDEATHSIG(SIGKILL), set in the
//    child, which then re-checks that its parent is still alive (it may have
//    died between fork and prctl). The death signal follows the thread that
//    forked, so launch only from threads that live as long as the child should
//    (I/O and worker pool threads, the main thread);
//  - it starts with default signal dispositions, an empty signal mask and the
//    umask the parent was started with;
//  - descriptors other than 0, 1 and 2 are close-on-exec for it;
//  - a failed exec (missing program, no permission) is reported as an error
//    and leaves no zombie behind.
// Windows:
//  - a job object with kill-on-close holds the child from its first
//    instruction (it starts suspended until assigned); closing the job (the
//    Child's destruction, or the parent's death, which closes its handles)
//    ends the child and everything it started;
//  - the child gets a console process group of its own, so a Ctrl+C typed at
//    the parent's console does not reach it (as a POSIX child outside the
//    terminal's foreground group);
//  - the inherited handles are limited to the three standard ones by an
//    explicit handle list;
//  - the parent's pipe ends are opened for overlapped I/O, so an Asio handle
//    can own them; read_some() reads them synchronously.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devlink/result.hpp"

namespace devlink::process {

#ifdef _WIN32
using NativeHandle = void*;  // a HANDLE
inline constexpr NativeHandle kNoHandle = nullptr;
#else
using NativeHandle = int;  // a file descriptor
inline constexpr NativeHandle kNoHandle = -1;
#endif

// An owned file descriptor (a HANDLE on Windows).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(NativeHandle fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  NativeHandle get() const { return fd_; }
  NativeHandle release() {
    const NativeHandle fd = fd_;
    fd_ = kNoHandle;
    return fd;
  }
  void reset();
  explicit operator bool() const { return fd_ != kNoHandle; }

 private:
  NativeHandle fd_ = kNoHandle;
};

enum class Stdio {
  Null,     // /dev/null (NUL on Windows)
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
  // Names compare as the system does: exactly on POSIX, ignoring case on Windows.
  std::vector<std::pair<std::string, std::string>> extra_env;
};

struct ExitStatus {
  bool signaled = false;  // never on Windows
  int code = 0;           // the exit code, or the signal number when signaled
  bool success() const { return !signaled && code == 0; }
  std::string text() const;  // "exit status 3", "killed by signal 9"
};

// A started child. Move-only; destroying one that was not reaped kills it with
// everything it started and reaps it, so a child never outlives its owner.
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

  // Stops the child and everything it started, at once: SIGKILL to its process
  // group on POSIX (only while the child is not reaped yet, so the group id
  // can never belong to another process); on Windows the job is terminated
  // and the child's exit code becomes 1.
  void kill();

#ifndef _WIN32
  // Sends `signal` to the child's whole process group, under the same rule as kill().
  void kill_group(int signal);
#endif

  // Blocks until the child exits and reaps it. Call once.
  ExitStatus wait();

  // Reaps the child if it has exited; nothing (and no reaping) otherwise.
  bool try_wait(ExitStatus& status);

 private:
  friend Result<Child, std::string> launch(const LaunchOptions& options);
  pid_t pid_ = -1;
#ifdef _WIN32
  void* process_ = nullptr;  // HANDLE of the child, until reaped
  void* job_ = nullptr;      // HANDLE of its job, until the Child ends
#endif
};

// Starts a child. The error text names the program and the reason. A text
// that the child would not get whole (see above) is refused before anything
// is started.
Result<Child, std::string> launch(const LaunchOptions& options);

// Reads what is there (blocking until some bytes arrive) from a parent's pipe
// end; 0 at the end of the pipe. Retries interrupted reads.
Result<std::size_t, std::string> read_some(const UniqueFd& pipe, char* data, std::size_t size);

// Writes all of `bytes` to a parent's pipe end, blocking while the pipe is
// full. Retries interrupted writes. (On POSIX a pipe whose reader has gone
// raises SIGPIPE, as any write to it does.)
Result<void, std::string> write_all(const UniqueFd& pipe, std::string_view bytes);

#ifndef _WIN32
// The umask children start with; a program that sets its own stricter one at
// start records the original here first.
void set_child_umask(mode_t mask);
#endif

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
// Fails (after killing the child with what it started, and reaping it) when
// the child outlives the timeout or writes more than `max_out` bytes of output.
Result<Captured, std::string> run_captured(const LaunchOptions& options,
                                           const CaptureLimits& limits = {});

// The capturing half of run_captured, for a child already launched with its
// standard output and error on pipes: a caller that must tell a failed start
// from a failed run launches first. Error texts name no path.
Result<Captured, std::string> capture(Child child, const CaptureLimits& limits = {});

}  // namespace devlink::process
