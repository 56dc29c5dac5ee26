/*
 * Builds argument lists for the controlled program and runs it with them. A short command goes
 * through run, which captures both output streams, passes the error text line by line to
 * forward_child_log, and only then turns the exit status into a result. A long-lived command gets
 * only launch options here; starting it and reading its pipes is left to the caller.
 */
#include "kiv_program.hpp"

#include "log.hpp"

namespace kiv_host {

namespace kiv_args {

std::vector<std::string> list_endpoints() { return {"list-endpoints"}; }

std::vector<std::string> send(std::string_view target, std::string_view from, std::string_view body,
                              std::string_view json_payload) {
  return {"send", "--", std::string(target), std::string(from), std::string(body),
          std::string(json_payload)};
}

std::vector<std::string> digest_snapshot(std::string_view endpoint, std::optional<std::uint64_t> after) {
  std::vector<std::string> args{"digest-snapshot"};
  // Tests presence, not value: an `after` of 0 still yields "--after" "0". The option must precede
  // "--", since whatever follows that is taken as plain text.
  if (after) {
    args.emplace_back("--after");
    args.push_back(std::to_string(*after));
  }
  args.emplace_back("--");
  args.emplace_back(endpoint);
  return args;
}

std::vector<std::string> digest_follow(std::string_view endpoint) {
  return {"digest-follow", "--", std::string(endpoint)};
}

std::vector<std::string> watch_events() { return {"watch-events"}; }

}  // namespace kiv_args

std::string strip_one_newline(std::string text) {
  // "a\r\n" becomes "a" and "a\n\n" becomes "a\n"; a carriage return without a line feed after it
  // stays.
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  return text;
}

// Trailing line ends go first, so "a\nb\r\n\n" gives "b". Text made only of line ends gives an
// empty string, which run relies on to fall back to the exit status.
std::string last_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const auto nl = text.find_last_of('\n');
  std::string_view line = nl == std::string_view::npos ? text : text.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

void forward_child_log(std::string_view command, std::string_view line) {
  std::string out = "kiv ";
  out.append(command).append(": ").append(line);
  log_line(out);
}

devlink::Result<std::string, std::string> KivProgram::run(const std::vector<std::string>& args) const {
  const std::string command = args.empty() ? std::string() : args.front();
  CaptureLimits limits;
  limits.timeout = timeout_;
  LaunchOptions options;
  options.program = path_;
  options.args = args;
  auto ran = run_captured(options, limits);
  if (!ran) return devlink::fail(command + ": " + ran.error());
  // Forward the child's log line by line.
  std::string_view rest = ran->err;
  // At most 1000 lines reach the log; the failure reason below is still taken from the whole
  // captured text.
  for (std::size_t lines = 0; !rest.empty() && lines < 1000; ++lines) {
    const auto nl = rest.find('\n');
    forward_child_log(command, rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  if (!ran->status.success()) {
    std::string reason = last_line(ran->err);
    if (reason.empty()) reason = ran->status.text();
    return devlink::fail(command + ": " + reason);
  }
  return strip_one_newline(std::move(ran->out));
}

LaunchOptions KivProgram::long_running(std::vector<std::string> args) const {
  LaunchOptions options;
  options.program = path_;
  options.args = std::move(args);
  options.in = options.out = options.err = Stdio::Pipe;
  return options;
}

}  // namespace kiv_host
