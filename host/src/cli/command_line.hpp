#pragma once
// The command line of kiv-mobile-host: which of its two commands, and their
// settings.
//
//   kiv-mobile-host pair-code --id ID --state-dir DIR
//   kiv-mobile-host run --id ID --state-dir DIR [--bind ADDR] [limits]
//
// Exit status: 0 success (run: stopped by SIGTERM/SIGINT), 1 failure,
// 2 a malformed command line.

#include <optional>
#include <string>
#include <vector>

#include "devlink/result.hpp"
#include "link/server_limits.hpp"

namespace kiv_host {

// The longest --id, in bytes.
inline constexpr std::size_t kMaxIdBytes = 64;

struct CommandLine {
  enum class Command { PairCode, Run, Help } command = Command::Help;
  std::string id;
  std::string state_dir;
  std::optional<std::string> bind;  // run only: "IP", "IP:PORT" or "[IPv6]:PORT"
  ServerLimits limits;  // run only: --max-connections, --max-request-bytes, --max-follows
};

// Strict: known flags only, each once, each with a value; --help (or -h) in
// place of a flag asks for the usage. --id is a printable name of at most
// kMaxIdBytes bytes.
devlink::Result<CommandLine, std::string> parse_command_line(const std::vector<std::string>& args);

std::string usage();

}  // namespace kiv_host
