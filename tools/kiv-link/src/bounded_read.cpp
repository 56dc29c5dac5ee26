/*
 * Both readers share one loop that gathers a stream in chunks until its end, a read error or a
 * text longer than the cap. Failures come back as values carrying errno.
 */
#include "bounded_read.hpp"

#include <cerrno>
#include <cstdio>

namespace kiv_link {
namespace {

ReadResult read_at_most(std::FILE* stream, std::size_t max_bytes) {
  ReadOutcome outcome;
  char buffer[4096];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, stream);
    outcome.text.append(buffer, n);
    if (outcome.text.size() > max_bytes) {
      outcome.too_large = true;
      return outcome;
    }
    // fread comes up short only at the end or on an error, so a full chunk needs neither check
    // below.
    if (n == sizeof buffer) continue;
    if (!std::ferror(stream)) return outcome;  // the end
    if (errno != EINTR) return devlink::fail(ReadError{false, errno});
    // An interrupted read is retried; the bytes gathered so far stay in the text.
    std::clearerr(stream);
  }
}

std::FILE* open_for_reading(const std::filesystem::path& path) {
#ifdef _WIN32
  return ::_wfopen(path.c_str(), L"rb");
#else
  return std::fopen(path.c_str(), "rbe");  // e: close-on-exec
#endif
}

}  // namespace

ReadResult read_file_at_most(const std::filesystem::path& path, std::size_t max_bytes) {
  std::FILE* file = open_for_reading(path);
  if (file == nullptr) return devlink::fail(ReadError{true, errno});
  auto read = read_at_most(file, max_bytes);
  // Any errno of a failed read is already copied into the result, so fclose may change it.
  std::fclose(file);
  return read;
}

ReadResult read_stdin_at_most(std::size_t max_bytes) {
  return read_at_most(stdin, max_bytes);
}

}  // namespace kiv_link
