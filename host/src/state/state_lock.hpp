#pragma once
// One serving host per state directory: `run` holds an exclusive lock on
// the file host.lock in it for its whole life, so a second `run` on the same
// directory is refused instead of serving (and draining the spool) beside
// the first. The holder writes its process id into the file; the refused one
// names it. The lock is the system's (flock on Linux, an open that shares no
// writing on Windows): it ends with the process however it ends, kill -9
// included, and a file left behind holds nothing.
//
// `pair-code` takes no lock: a token issued while the host serves is meant to
// be accepted by it.

#include <filesystem>
#include <string>

#include "state/state_errc.hpp"

namespace kiv_host {

class StateLock {
 public:
  // Takes the lock at once or fails: state_in_use, naming the holder's
  // process id when the file tells it, or lock_failed when the file cannot be
  // opened or locked for another reason.
  static StateResult<StateLock> acquire(const std::filesystem::path& dir);

  StateLock(StateLock&& other) noexcept;
  StateLock& operator=(StateLock&&) = delete;
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  ~StateLock();

 private:
#ifdef _WIN32
  explicit StateLock(void* handle) : handle_(handle) {}
  void* handle_;
#else
  explicit StateLock(int fd) : fd_(fd) {}
  int fd_;
#endif
};

}  // namespace kiv_host
