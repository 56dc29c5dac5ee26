#include "state/state_lock.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include <utility>

namespace kiv_host {

namespace {

std::filesystem::path lock_file(const std::filesystem::path& dir) {
  return dir / "host.lock";
}

// The holder's process id as the file gives it: digits only, or nothing (the
// holder may not have written it yet).
std::string holder_of(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
    return {};
  return text;
}

devlink::Failure<StateError> in_use(const std::filesystem::path& dir, const std::string& holder) {
  return state_fail(state_errc::state_in_use,
                    "the state directory " + dir.string() + " is in use by another running host" +
                        (holder.empty() ? std::string() : " (pid " + holder + ")") +
                        "; stop it first, or give this one a state directory of its own");
}

}  // namespace

#ifdef _WIN32

StateResult<StateLock> StateLock::acquire(const std::filesystem::path& dir) {
  const auto path = lock_file(dir);
  // Others may read the file (to name the holder), never write it: a second
  // host's open for writing fails with a sharing violation while we live.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) {
      return state_fail(
          state_errc::lock_failed,
          "cannot lock the state directory: " + path.string() + ": error " + std::to_string(error));
    }
    std::string text;
    HANDLE r = ::CreateFileW(path.c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (r != INVALID_HANDLE_VALUE) {
      char buf[32];
      DWORD n = 0;
      if (::ReadFile(r, buf, sizeof buf, &n, nullptr)) text.assign(buf, n);
      ::CloseHandle(r);
    }
    return in_use(dir, holder_of(text));
  }
  const std::string pid = std::to_string(::GetCurrentProcessId()) + "\n";
  DWORD written = 0;
  ::SetEndOfFile(h);
  ::WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
  return StateLock(static_cast<void*>(h));
}

StateLock::StateLock(StateLock&& other) noexcept
    : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}

StateLock::~StateLock() {
  if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
}

#else

StateResult<StateLock> StateLock::acquire(const std::filesystem::path& dir) {
  const auto path = lock_file(dir);
  // Never truncated on open: a refused host must not touch the holder's file.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return state_fail(state_errc::lock_failed, "cannot lock the state directory: " + path.string() +
                                                   ": " + std::strerror(errno));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    std::string text;
    if (error == EWOULDBLOCK) {
      char buf[32];
      const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
      if (n > 0) text.assign(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (error != EWOULDBLOCK) {
      return state_fail(state_errc::lock_failed, "cannot lock the state directory: " +
                                                     path.string() + ": " + std::strerror(error));
    }
    return in_use(dir, holder_of(text));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds all the same; only the refused one's text lacks the pid.
  }
  return StateLock(fd);
}

StateLock::StateLock(StateLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

StateLock::~StateLock() {
  if (fd_ >= 0) ::close(fd_);
}

#endif

}  // namespace kiv_host
