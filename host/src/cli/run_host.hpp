#pragma once
// `run`: opens the state directory, binds the link endpoint, announces its
// address and serves phones until a stop signal.

#include "cli/command_line.hpp"

namespace kiv_host {

// The exit status: 0 when stopped by a signal, 1 on a failure, 2 for a
// malformed --bind.
int run_host(const CommandLine& cmd);

}  // namespace kiv_host
