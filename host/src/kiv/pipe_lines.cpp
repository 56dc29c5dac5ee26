#include "kiv/pipe_lines.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "devlink/utf8.hpp"
#include "kiv/kiv_program.hpp"

namespace kiv_host {

namespace asio = boost::asio;

PipeLines::PipeLines(asio::any_io_executor ex, devlink::process::UniqueFd fd, std::size_t max_line)
    : pipe_(ex), max_line_(max_line) {
  pipe_.assign(fd.release());
}

devlink::Awaitable<LineRead> PipeLines::next() {
  // Each turn consumes input, so the loop ends with the pipe at the latest.
  for (;;) {
    auto [ec, n] =
        co_await asio::async_read_until(pipe_, asio::dynamic_buffer(buffer_, max_line_ + 1), '\n',
                                        asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::not_found) {
      // Over-long: report it once and drop the rest of that line.
      buffer_.clear();
      if (!skipping_) {
        skipping_ = true;
        co_return LineRead{LineStatus::TooLong, {}};
      }
      continue;
    }
    if (ec) {
      // The end of the pipe: a last line without a line feed still counts.
      if (!buffer_.empty() && !skipping_ && ec == asio::error::eof) {
        std::string line = std::move(buffer_);
        buffer_.clear();
        co_return LineRead{LineStatus::Line, std::move(line)};
      }
      co_return LineRead{LineStatus::End, {}};
    }
    if (skipping_) {
      buffer_.erase(0, n);
      skipping_ = false;
      continue;
    }
    std::string line = buffer_.substr(0, n - 1);
    buffer_.erase(0, n);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    co_return LineRead{LineStatus::Line, std::move(line)};
  }
}

devlink::Awaitable<void> forward_child_stderr(std::shared_ptr<PipeLines> lines, std::string command,
                                              std::shared_ptr<std::string> last) {
  // Bounded by the pipe: it ends when the child's group is gone.
  for (;;) {
    LineRead r = co_await lines->next();
    if (r.status == LineStatus::End) co_return;
    if (r.status == LineStatus::TooLong) {
      forward_child_log(command, "(an over-long log line was dropped)");
      continue;
    }
    forward_child_log(command, r.line);
    // The last line may become a failure's reason sent to a peer.
    if (last && !r.line.empty()) *last = devlink::utf8::to_valid_lossy(r.line);
  }
}

}  // namespace kiv_host
