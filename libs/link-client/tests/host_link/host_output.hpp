#pragma once
// The reader of the host's error output: a plain thread that echoes every line
// as "[host] <line>" on the check's own error output and then queues it for
// the check body.

#include "devlink/process/child.hpp"
#include "line_channel.hpp"

namespace devlink::check {

inline constexpr std::string_view kEchoPrefix = "[host] ";

// Starts the reader on its own detached thread. It stops at the end of the
// pipe, at a read failure (a line that is not UTF-8 counts as one), or when
// the receiving end is gone; it then closes the pipe and drops the sender.
// Other programs' output is read the same way, echoed with their own prefix.
void start_host_output_reader(process::UniqueFd pipe, LineSender sender,
                              std::string_view echo_prefix = kEchoPrefix);

}  // namespace devlink::check
