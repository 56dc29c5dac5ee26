#pragma once
// Line-wise reading of a child's output pipe on the I/O thread.

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/readable_pipe.hpp>

#include "devlink/byte_stream.hpp"
#include "devlink/process/child.hpp"

namespace kiv_host {

enum class LineStatus { Line, End, TooLong };

struct LineRead {
  LineStatus status = LineStatus::End;
  std::string line;  // without its line feed (and a carriage return before it)
};

// Reads lines from one pipe; bytes after a line stay buffered for the next call.
class PipeLines {
 public:
  PipeLines(boost::asio::any_io_executor ex, devlink::process::UniqueFd fd, std::size_t max_line);

  // The next line; End at the end of the pipe (or a read failure, or
  // cancellation); TooLong when a line exceeds max_line bytes.
  devlink::Awaitable<LineRead> next();

 private:
  boost::asio::readable_pipe pipe_;
  std::string buffer_;
  std::size_t max_line_;
  bool skipping_ = false;  // inside an over-long line
};

// Forwards every line of a child's standard error to the host's log, keeping
// the last one (a failing command's reason) in `last`. Ends with the pipe.
devlink::Awaitable<void> forward_child_stderr(std::shared_ptr<PipeLines> lines, std::string command,
                                              std::shared_ptr<std::string> last);

}  // namespace kiv_host
