/*
 * Builds the argument lists for the controlled program's commands and runs it. run() handles the
 * one-shot commands: it checks that the texts can be passed on, launches the child, captures its
 * output within a timeout, copies its standard error to the log and returns either its output or a
 * one-line reason. It blocks its thread throughout, so callers belong on the worker pool.
 * long_running() only prepares the options for children that keep streaming, and leaves launching
 * to the caller.
 */
#include "kiv/kiv_program.hpp"

#ifndef _WIN32
#include <unistd.h>

// POSIX leaves it to the program to declare this; unpassable() walks it to count the environment's
// share of the limit.
extern char** environ;
#endif

#include <cstring>

#include "devlink/process/command_line.hpp"
#include "devlink/utf8.hpp"
#include "support/log.hpp"

namespace kiv_host {

namespace kiv_args {

std::vector<std::string> list_endpoints() {
  return {"list-endpoints"};
}

std::vector<std::string> send(std::string_view target, std::string_view from, std::string_view body,
                              std::string_view json_payload) {
  // By the usual convention "--" ends the options, so a target or body that begins with a dash is
  // still taken as plain text.
  return {"send",
          "--",
          std::string(target),
          std::string(from),
          std::string(body),
          std::string(json_payload)};
}

std::vector<std::string> digest_snapshot(std::string_view endpoint,
                                         std::optional<std::uint64_t> after) {
  std::vector<std::string> args{"digest-snapshot"};
  // Tests for presence, not for the value: an `after` of 0 is still passed as "--after 0". The
  // option has to stand before the "--" to count as one.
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

std::vector<std::string> watch_events() {
  return {"watch-events"};
}

}  // namespace kiv_args

// Removes a single line ending, so "a\r\n" becomes "a" but "a\n\n" keeps one newline: blank lines
// that belong to the output survive. A lone "\r" at the end stays.
std::string strip_one_newline(std::string text) {
  if (!text.empty() && text.back() == '\n') {
    text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  return text;
}

// Trailing line ends are dropped first, so "warn\nbad\r\n\n" yields "bad" rather than an empty
// line. Text made up only of line ends yields an empty string, which run() checks for.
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

#ifdef _WIN32
std::optional<std::string> KivProgram::unpassable(const std::vector<std::string>& args) {
  // Windows takes one command line of at most 32767 UTF-16 units, the
  // program's path and every argument quoted; the environment is apart.
  constexpr std::size_t kLineMax = 32767;
  constexpr std::size_t kReserve = 1024;  // the program's path
  std::size_t total = 0;
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos)
      return "a text holds a NUL character, which cannot be passed on";
    if (!devlink::utf8::is_valid(a)) return "a text is not valid UTF-8, which cannot be passed on";
    // UTF-16 units: one per character, two for those beyond U+FFFF.
    for (const char c : devlink::process::quote_argument(a)) {
      const auto b = static_cast<unsigned char>(c);
      // Continuation bytes add nothing and a lead byte of F0 or above adds two: C3 A9 counts 1, F0
      // 9F 98 80 counts 2. This relies on the validity check above.
      total += (b & 0xC0) != 0x80 ? 1 : 0;
      total += b >= 0xF0 ? 1 : 0;
    }
    total += 1;  // the blank before it
  }
  if (total + kReserve > kLineMax) {
    return "the texts together are longer than the system's command line limit (" +
           std::to_string(kLineMax) + " characters)";
  }
  return std::nullopt;
}
#else
std::optional<std::string> KivProgram::unpassable(const std::vector<std::string>& args) {
  // Linux takes one argument of at most 32 pages (its NUL included), and all
  // arguments and environment strings with their pointers within ARG_MAX.
  const std::size_t one_max = 32 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const long arg_max = ::sysconf(_SC_ARG_MAX);
  std::size_t total = sizeof(char*);  // the null pointer ending argv
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos)
      return "a text holds a NUL character, which cannot be passed on";
    if (a.size() + 1 > one_max) {
      return "a text is longer than the system's argument limit (" + std::to_string(one_max - 1) +
             " bytes)";
    }
    // The bytes, the closing NUL and the argv pointer: "abc" costs 3 + 1 + 8 = 12 where pointers
    // have 8 bytes.
    total += a.size() + 1 + sizeof(char*);
  }
  for (char** e = environ; *e != nullptr; ++e) total += std::strlen(*e) + 1 + sizeof(char*);
  // Room kept for argv[0] (the program's path) and the environment's end.
  constexpr std::size_t kReserve = 8192;
  // sysconf gives -1 when it has no definite limit; the total is then not checked, and the cast
  // never sees a negative number.
  if (arg_max > 0 && total + kReserve > static_cast<std::size_t>(arg_max)) {
    return "the texts together are longer than the system's argument limit (" +
           std::to_string(arg_max) + " bytes with the environment)";
  }
  return std::nullopt;
}
#endif

devlink::Result<std::string, std::string> KivProgram::run(
    const std::vector<std::string>& args) const {
  const std::string command = args.empty() ? std::string() : args.front();
  // Checked before launching, so that an oversized or unpassable text gets an answer saying what
  // is wrong with it instead of a bare launch failure.
  if (auto unfit = unpassable(args)) return devlink::fail(command + ": " + *unfit);
  devlink::process::CaptureLimits limits;
  limits.timeout = timeout_;
  devlink::process::LaunchOptions options;
  options.program = path_;
  options.args = args;
  // A child that reads its standard input sees the end at once instead of waiting for input that
  // never comes.
  options.in = devlink::process::Stdio::Null;
  auto started = devlink::process::launch(options);
  if (!started) {
    // The launcher's text names the program's path: it stays in the log.
    log_error("kiv " + command + ": " + started.error());
    return devlink::fail(command + ": cannot start the controlled program");
  }
  auto ran = capture(std::move(started).value(), limits);
  if (!ran) return devlink::fail(command + ": " + ran.error());
  // Forward the child's log line by line.
  std::string_view rest = ran->err;
  // At most 1000 lines are copied, so one noisy child cannot flood the log. The failure reason
  // below is taken from the whole captured text and does not depend on this cap.
  for (std::size_t lines = 0; !rest.empty() && lines < 1000; ++lines) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    forward_child_log(command, line);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  if (!ran->status.success()) {
    std::string reason = devlink::utf8::to_valid_lossy(last_line(ran->err));
    // A child that failed without a word is described by its exit status instead.
    if (reason.empty()) reason = ran->status.text();
    return devlink::fail(command + ": " + reason);
  }
  // Made valid UTF-8 because callers put this text into answers for the phone.
  return devlink::utf8::to_valid_lossy(strip_one_newline(std::move(ran->out)));
}

devlink::process::LaunchOptions KivProgram::long_running(std::vector<std::string> args) const {
  devlink::process::LaunchOptions options;
  options.program = path_;
  options.args = std::move(args);
  // All three streams are pipes: the caller reads output and errors as they come, and holds
  // standard input open for as long as the child should run.
  options.in = options.out = options.err = devlink::process::Stdio::Pipe;
  return options;
}

}  // namespace kiv_host
