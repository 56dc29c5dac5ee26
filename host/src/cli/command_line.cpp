/*
 * Turns the process arguments into a CommandLine or an error text, without touching the state
 * directory itself. The first argument picks the command, a loop then reads the rest as flag and
 * value pairs, and the checks after the loop refuse a missing or unusable id or directory. Parsing
 * stops at the first problem, so one error is reported at a time.
 */
#include "cli/command_line.hpp"

#include <utility>

#include "devlink/utf8.hpp"

namespace kiv_host {

std::string usage() {
  // A default-built ServerLimits supplies the figures printed below, and parse_command_line starts
  // from the same defaults, so the two cannot drift apart.
  const ServerLimits d;
  return "usage: kiv-mobile-host pair-code --id ID --state-dir DIR\n"
         "       kiv-mobile-host run --id ID --state-dir DIR [--bind ADDR] [limits]\n"
         "\n"
         "ID, the gateway's name, is printable text of at most " +
         std::to_string(kMaxIdBytes) +
         " bytes.\n"
         "\n"
         "run's limits on what peers may hold (each a positive whole number):\n"
         "  --max-connections N    connections served at once; more are closed\n"
         "                         with a reason (default " +
         std::to_string(d.max_connections) +
         ")\n"
         "  --max-request-bytes N  request bytes one connection may hold before\n"
         "                         they are decoded (default " +
         std::to_string(d.max_request_bytes) +
         ")\n"
         "  --max-follows N        digest-follow streams one connection may hold\n"
         "                         open (default " +
         std::to_string(d.max_follows) +
         ")\n"
         "\n"
         "The state directory and its identity key must belong to the user\n"
         "running the host and be writable by nobody else; a state database\n"
         "that is empty or unreadable while the identity exists is refused.\n";
}

namespace {

// A positive whole number for a limit flag.
devlink::Result<std::size_t, std::string> parse_limit(const std::string& flag,
                                                      const std::string& value) {
  // The order matters: at most 12 digits stay below 10^12, so stoull can neither overflow nor
  // throw, and the digit test stops signs and spaces that it would accept. "000" is refused as
  // zero, "007" gives 7.
  if (value.empty() || value.size() > 12 ||
      value.find_first_not_of("0123456789") != std::string::npos || std::stoull(value) == 0) {
    return devlink::fail(flag + ": \"" + value + "\" is not a positive whole number");
  }
  return static_cast<std::size_t>(std::stoull(value));
}

// The gateway's name travels in every pairing payload and `pair` answer and
// shows in logs: valid UTF-8 without controls, bidirectional formatting
// characters or line separators, and short.
bool printable_name(std::string_view name) {
  // The limit counts bytes, not characters: 64 ASCII letters fit, but only 32 two-byte ones. An
  // empty name would pass here; the caller refuses it first.
  if (name.size() > kMaxIdBytes || !devlink::utf8::is_valid(name)) return false;
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    const std::size_t n = devlink::utf8::decode(name, i, cp);
    // Without this exit a decode of zero bytes would leave i in place and the loop would not end.
    if (n == 0) return false;
    const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    // Embeddings and overrides, isolates, then the three single marks: invisible characters that
    // can reorder the text shown around them.
    const bool bidi = (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) ||
                      cp == 0x200E || cp == 0x200F || cp == 0x061C;
    const bool line_break = cp == 0x2028 || cp == 0x2029;
    if (control || bidi || line_break) return false;
    i += n;
  }
  return true;
}

}  // namespace

devlink::Result<CommandLine, std::string> parse_command_line(const std::vector<std::string>& args) {
  CommandLine cmd;
  if (args.empty()) return devlink::fail(std::string("no command given"));
  // A fresh CommandLine already holds Command::Help, so it is returned as it is.
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") return cmd;
  if (args[0] == "pair-code") {
    cmd.command = CommandLine::Command::PairCode;
  } else if (args[0] == "run") {
    cmd.command = CommandLine::Command::Run;
  } else {
    return devlink::fail("unknown command \"" + args[0] + "\"");
  }
  const bool run = cmd.command == CommandLine::Command::Run;
  bool have_id = false, have_dir = false, have_connections = false, have_bytes = false,
       have_follows = false;
  // Help is recognised only where a flag is expected: in "--id --help" the second word is taken as
  // the id.
  for (std::size_t i = 1; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    if (flag == "--help" || flag == "-h") {
      cmd.command = CommandLine::Command::Help;
      return cmd;
    }
    if (i + 1 >= args.size()) return devlink::fail(flag + " needs a value");
    const std::string& value = args[i + 1];
    // Stays null for flags that carry text; the limit flags point it at their field and share one
    // parse below.
    std::size_t* limit = nullptr;
    // A repeated flag fails its own condition and falls through to the final else, as do run's
    // flags under pair-code.
    if (flag == "--id" && !have_id) {
      cmd.id = value;
      have_id = true;
    } else if (flag == "--state-dir" && !have_dir) {
      cmd.state_dir = value;
      have_dir = true;
    } else if (flag == "--bind" && run && !cmd.bind) {
      cmd.bind = value;
    } else if (flag == "--max-connections" && run && !std::exchange(have_connections, true)) {
      limit = &cmd.limits.max_connections;
    } else if (flag == "--max-request-bytes" && run && !std::exchange(have_bytes, true)) {
      limit = &cmd.limits.max_request_bytes;
    } else if (flag == "--max-follows" && run && !std::exchange(have_follows, true)) {
      limit = &cmd.limits.max_follows;
    } else {
      return devlink::fail("unexpected argument \"" + flag + "\"");
    }
    if (limit != nullptr) {
      auto n = parse_limit(flag, value);
      if (!n) return devlink::fail(std::move(n).error());
      *limit = *n;
    }
  }
  // Checked after the loop because flags may come in any order; an explicit empty value counts as
  // missing.
  if (!have_id || cmd.id.empty()) return devlink::fail(std::string("--id is required"));
  if (!printable_name(cmd.id)) {
    return devlink::fail("--id must be a printable name of at most " + std::to_string(kMaxIdBytes) +
                         " bytes (no control or bidirectional formatting characters)");
  }
  if (!have_dir || cmd.state_dir.empty())
    return devlink::fail(std::string("--state-dir is required"));
  return cmd;
}

}  // namespace kiv_host
