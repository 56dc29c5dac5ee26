#include "host_output.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "devlink/utf8.hpp"

namespace devlink::check {
namespace {

// Writes the whole line to standard error; one write for the common case so
// that concurrent writers do not interleave inside it.
void echo(std::string_view prefix, const std::string& line) {
  std::string out;
  out.reserve(prefix.size() + line.size() + 1);
  out.append(prefix).append(line).push_back('\n');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Echoes and queues one line; false when reading should stop.
bool deliver(std::string line, LineSender& sender, std::string_view prefix) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!utf8::is_valid(line)) return false;
  echo(prefix, line);
  return sender.send(std::move(line));
}

// `prefix` is a literal (or lives as long as the program).
void read_lines(process::UniqueFd pipe, LineSender sender, std::string_view prefix) {
  std::string pending;
  char chunk[4096];
  for (;;) {
    const auto n = process::read_some(pipe, chunk, sizeof chunk);
    if (!n || *n == 0) break;  // end of the pipe, or a read failure
    pending.append(chunk, *n);
    std::size_t start = 0;
    for (std::size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
      if (!deliver(pending.substr(start, lf - start), sender, prefix)) return;
    }
    pending.erase(0, start);
  }
  // A last line without a line feed.
  if (!pending.empty()) deliver(std::move(pending), sender, prefix);
}

}  // namespace

void start_host_output_reader(process::UniqueFd pipe, LineSender sender,
                              std::string_view echo_prefix) {
  std::thread(read_lines, std::move(pipe), std::move(sender), echo_prefix).detach();
}

}  // namespace devlink::check
