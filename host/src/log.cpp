#include "log.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace kiv_host {

namespace {

std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

void write_all(const std::string& bytes) {
  std::size_t done = 0;
  // At most one retry per byte: a pipe that keeps refusing is given up on.
  for (std::size_t attempts = 0; done < bytes.size() && attempts <= bytes.size(); ++attempts) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return;  // stderr gone (EPIPE with SIGPIPE ignored): nothing to report to
    }
  }
}

void leveled(std::string_view level, std::string_view text) {
  std::string line;
  line.reserve(level.size() + 2 + text.size());
  line.append(level).append(": ").append(text);
  log_line(line);
}

}  // namespace

void log_line(std::string_view line) {
  const auto cut = line.find_first_of("\r\n");
  if (cut != std::string_view::npos) line = line.substr(0, cut);
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line).push_back('\n');
  std::lock_guard lock(log_mutex());
  write_all(out);
}

void log_info(std::string_view text) { leveled("info", text); }
void log_warn(std::string_view text) { leveled("warn", text); }
void log_error(std::string_view text) { leveled("error", text); }

}  // namespace kiv_host
