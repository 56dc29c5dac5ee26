#include "bounded_read.hpp"

#include <unistd.h>

#include <cerrno>

namespace kiv_link {

devlink::Result<ReadOutcome, int> read_at_most(int fd, std::size_t max_bytes) {
  ReadOutcome outcome;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return devlink::fail(errno);
    if (n == 0) return outcome;
    outcome.text.append(buffer, static_cast<std::size_t>(n));
    if (outcome.text.size() > max_bytes) {
      outcome.too_large = true;
      return outcome;
    }
  }
}

}  // namespace kiv_link
