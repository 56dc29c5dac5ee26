#pragma once
// `pair-code`: issues a pairing token and prints the payload a phone scans
// (the only thing on standard output).

#include "cli/command_line.hpp"

namespace kiv_host {

// The exit status: 0 when the payload was printed, 1 otherwise.
int pair_code(const CommandLine& cmd);

}  // namespace kiv_host
