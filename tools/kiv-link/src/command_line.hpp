#pragma once
// What the user asked for: the command and its options, read from the
// command line by CLI11. Texts are checked to be valid UTF-8 (a text that is
// not could only be sent altered) and a send's payload to be one JSON value.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kiv_link {

// The exit statuses of the tool.
enum ExitStatus : int {
  kSuccess = 0,
  kFailed = 1,      // a request or the link failed, or the session is unusable
  kBadCommand = 2,  // the command line is malformed
};

enum class Command { Pair, Ping, List, Send, History, Snapshot, Follow, Drain, Watch, Lookup };

struct Invocation {
  Command command = Command::Ping;
  bool json = false;  // one JSON document a line instead of text for people
  std::chrono::milliseconds timeout{10'000};
  std::optional<std::string> session_file;  // instead of the default place

  // pair: the payload as an argument, or a file to read it from ("-": stdin).
  std::optional<std::string> payload;
  std::optional<std::string> payload_file;
  std::string addr;  // an address record's JSON, or IP:PORT; empty: look the host up
  std::string device;

  // lookup: the identifier to look up.
  std::string node;

  // send
  std::string target;
  std::string body;
  std::string json_payload = "{}";
  std::optional<std::string> from;  // default: the session's device

  // history, snapshot, follow
  std::string endpoint;
  bool all_endpoints = false;
  std::uint32_t limit = 0;  // 0: the whole history
  std::optional<std::uint64_t> after;
};

// The exit status when the command line was answered without running a
// command: 0 after --help, 2 after a malformed command line (its message
// then went to standard error).
using Parsed = std::variant<Invocation, ExitStatus>;

// `args` is the whole command line, the program's name first, as UTF-8
// texts on every system (devlink::process::start_program).
Parsed parse_command_line(const std::vector<std::string>& args);

}  // namespace kiv_link
