/*
 * Starts kiv-link as a child process and hands tests what it prints. A run to the end feeds the
 * input, closes it and then captures both outputs under a time limit. A background run instead
 * gives each output stream to a reader that sends its lines into a channel, from which the waiting
 * functions take them. Lines taken are gone from the channel, so tests must wait for them in an
 * order the tool can produce. Failing to start or to run the tool throws, while a wait that runs
 * out is reported in the return value.
 */
#include "tool_run.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

#include <stdexcept>
#include <thread>

#include "host_output.hpp"

namespace kiv_link_test {
namespace process = devlink::process;

namespace {

process::LaunchOptions tool_options(const std::vector<std::string>& args) {
  process::LaunchOptions options;
  options.program = KIV_LINK_PATH;
  options.args = args;
  return options;
}

}  // namespace

ToolResult run_tool(const std::vector<std::string>& args, const std::string& input,
                    const Env& env) {
  process::LaunchOptions options = tool_options(args);
  // Needed for `started->in` below to have an end to write to.
  options.in = process::Stdio::Pipe;
  options.extra_env = env;
  auto started = process::launch(options);
  if (!started) throw std::runtime_error("kiv-link starts: " + started.error());
  // The input is a line or two: it fits the pipe, so writing cannot block.
  if (auto written = process::write_all(started->in, input); !written) {
    throw std::runtime_error("kiv-link gets its input: " + written.error());
  }
  // Closing the pipe gives the tool its end of input; a tool reading to the end would otherwise
  // wait until the time limit.
  started->in.reset();
  process::CaptureLimits limits;
  limits.timeout = 60s;
  auto ran = process::capture(std::move(started).value(), limits);
  if (!ran) throw std::runtime_error("kiv-link runs: " + ran.error());
  return ToolResult{ran->status, std::move(ran->out), std::move(ran->err)};
}

std::optional<std::string> wait_for_line(devlink::check::LineReceiver& lines, std::string_view part,
                                         std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  using Status = devlink::check::LineReceiver::Status;
  // Fixed once, so skipped lines do not extend the wait: with a limit of 30 s and a line skipped
  // after 25 s, the next receive gets 5 s.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto now = Clock::now();
    auto got = lines.receive_for(now < deadline ? deadline - now : Clock::duration::zero());
    if (got.status != Status::Line) return std::nullopt;
    if (got.line.find(part) != std::string::npos) return std::move(got.line);
  }
}

bool wait_for_lines(devlink::check::LineReceiver& lines, std::vector<std::string> parts,
                    std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  using Status = devlink::check::LineReceiver::Status;
  const auto deadline = Clock::now() + limit;
  while (!parts.empty()) {
    const auto now = Clock::now();
    auto got = lines.receive_for(now < deadline ? deadline - now : Clock::duration::zero());
    if (got.status != Status::Line) return false;
    // One line may settle several parts, and equal parts go together. With no parts at all the
    // loop is never entered and the result is true.
    std::erase_if(
        parts, [&](const std::string& part) { return got.line.find(part) != std::string::npos; });
  }
  return true;
}

BackgroundTool::BackgroundTool(const std::vector<std::string>& args)
    : lines_(nullptr), err_lines_(nullptr) {
  auto started = process::launch(tool_options(args));
  if (!started) throw std::runtime_error("kiv-link starts: " + started.error());
  // Both pipes are taken out before the rest of the value moves into `child_`, as the readers are
  // to own them.
  process::UniqueFd out = std::move(started->out);
  process::UniqueFd err = std::move(started->err);
  child_ = std::move(started).value();
  auto [sender, receiver] = devlink::check::make_line_channel();
  lines_ = std::move(receiver);
  devlink::check::start_host_output_reader(std::move(out), std::move(sender), "[kiv-link] ");
  auto [err_sender, err_receiver] = devlink::check::make_line_channel();
  err_lines_ = std::move(err_receiver);
  devlink::check::start_host_output_reader(std::move(err), std::move(err_sender),
                                           "[kiv-link stderr] ");
}

std::string BackgroundTool::interrupt() {
#ifdef _WIN32
  // The process id also names the group, which holds because the launcher makes the tool the
  // leader of its own.
  if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(child_.pid()))) {
    return "no console shared with the tool to send Ctrl+Break through (error " +
           std::to_string(::GetLastError()) + ")";
  }
#else
  child_.kill_group(SIGINT);
#endif
  // Says only that the signal was sent; wait() tells whether the tool ended.
  return {};
}

std::optional<process::ExitStatus> BackgroundTool::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  process::ExitStatus status;
  // Asks before looking at the clock, so even a limit of zero notices a tool that has already
  // ended.
  while (!child_.try_wait(status)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return status;
}

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    lines.emplace_back(text.substr(0, lf));
    // Without the npos case, `lf + 1` would wrap to 0 and the loop would never end. "a\n\nb" gives
    // "a", "" and "b"; "a\n" gives just "a".
    text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
  }
  return lines;
}

}  // namespace kiv_link_test
