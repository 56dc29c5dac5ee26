#pragma once
// The controlled program's command line, as host/README.md lays it down.
//
// Every text that comes from a request (endpoint names, senders, bodies,
// payloads) travels as one argument after "--", so the program can never take
// it for an option, and no shell ever sees it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devlink/process/child.hpp"
#include "devlink/result.hpp"

namespace kiv_host {

namespace kiv_args {
std::vector<std::string> list_endpoints();
std::vector<std::string> send(std::string_view target, std::string_view from, std::string_view body,
                              std::string_view json_payload);
std::vector<std::string> digest_snapshot(std::string_view endpoint,
                                         std::optional<std::uint64_t> after);
std::vector<std::string> digest_follow(std::string_view endpoint);
std::vector<std::string> watch_events();
}  // namespace kiv_args

// The controlled program at a fixed path.
class KivProgram {
 public:
  explicit KivProgram(std::string path,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30))
      : path_(std::move(path)), timeout_(timeout) {}

  const std::string& path() const { return path_; }

  // Why these arguments cannot reach the program faithfully, or nothing when
  // they can: a NUL would cut an argument short, and the system refuses an
  // argument (or all of them with the environment) over its limit. The text
  // names the limit and never a local path.
  static std::optional<std::string> unpassable(const std::vector<std::string>& args);

  // Runs a short command to its end (blocking, bounded by the timeout). On
  // success: its standard output without one trailing line feed. On failure:
  // a short reason, "<command>: <last line of its standard error>" (or its
  // exit status when it said nothing, or why it could not run, never with a
  // local path). Its standard error lines are forwarded to the host's log
  // either way. Everything taken from the program is made valid UTF-8.
  devlink::Result<std::string, std::string> run(const std::vector<std::string>& args) const;

  // Options for a long-running command with pipes on all three streams.
  devlink::process::LaunchOptions long_running(std::vector<std::string> args) const;

 private:
  std::string path_;
  std::chrono::milliseconds timeout_;
};

// The program's standard output minus one trailing line feed (and a carriage
// return before it): the document it printed, otherwise unchanged.
std::string strip_one_newline(std::string text);

// The last non-empty line of a text, without its line end.
std::string last_line(std::string_view text);

// The log line for one line of a child's standard error.
void forward_child_log(std::string_view command, std::string_view line);

}  // namespace kiv_host
