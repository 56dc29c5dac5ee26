#pragma once
// Running the built kiv-link for tests: to its end with its output captured,
// or in the background with its standard output read line by line. Every
// wait has a deadline; a tool still running when its owner goes is killed.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devlink/process/child.hpp"
#include "line_channel.hpp"

namespace kiv_link_test {

using namespace std::chrono_literals;
using Env = std::vector<std::pair<std::string, std::string>>;

struct ToolResult {
  devlink::process::ExitStatus status;
  std::string out;
  std::string err;
  int code() const { return status.signaled ? -1 : status.code; }
};

// Runs kiv-link with `args` to its end (at most 60 s); `input` becomes its
// standard input.
ToolResult run_tool(const std::vector<std::string>& args, const std::string& input = {},
                    const Env& env = {});

// The next line holding `part`, waiting at most `limit` in all; other lines
// are skipped. Nothing when none came in time or the output ended.
std::optional<std::string> wait_for_line(devlink::check::LineReceiver& lines, std::string_view part,
                                         std::chrono::milliseconds limit = 30s);

// True once every one of `parts` was found in some line, in any order, within
// `limit` in all.
bool wait_for_lines(devlink::check::LineReceiver& lines, std::vector<std::string> parts,
                    std::chrono::milliseconds limit = 30s);

class BackgroundTool {
 public:
  explicit BackgroundTool(const std::vector<std::string>& args);

  devlink::check::LineReceiver& lines() { return lines_; }
  // Its standard error, line by line (echoed as the lines come).
  devlink::check::LineReceiver& err_lines() { return err_lines_; }
  // Ctrl-C: SIGINT to the tool on POSIX. On Windows Ctrl+Break to its
  // console process group (the launcher gives it one; Ctrl+C cannot be sent
  // to one group), which stops it the same way; there the text is the reason
  // when no console is shared with the tool to send it through. Empty when
  // sent.
  std::string interrupt();
  // Its exit status, or nothing when it did not end within `limit`.
  std::optional<devlink::process::ExitStatus> wait(std::chrono::milliseconds limit = 10s);

 private:
  devlink::process::Child child_;
  devlink::check::LineReceiver lines_;
  devlink::check::LineReceiver err_lines_;
};

// Every line of `text` (after the last line feed nothing may follow).
std::vector<std::string> lines_of(std::string_view text);

}  // namespace kiv_link_test
