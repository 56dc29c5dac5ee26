#pragma once
// How an argument vector becomes one Windows command line. A Windows program
// gets a single text and splits it itself; the C runtime's parser and
// CommandLineToArgvW split by the same rules, which these functions undo, so
// every argument arrives verbatim. No shell ever reads the line.
//
// Pure text functions, built on every system so their rules are tested
// everywhere; only the Windows launcher uses them.

#include <string>
#include <string_view>
#include <vector>

#include "devlink/result.hpp"

namespace devlink::process {

// One argument as the parser reads it back: unchanged when it is not empty
// and holds no space, tab, line feed, vertical tab or quote; otherwise in
// quotes, with each quote escaped by a backslash and the backslashes before a
// quote or the closing quote doubled (elsewhere backslashes are literal).
std::string quote_argument(std::string_view arg);

// The whole line: the program, then each argument quoted as above. The
// program is read by a simpler rule (up to the next quote, no escapes), so it
// is always put in quotes and one holding a quote is refused.
Result<std::string, std::string> command_line(std::string_view program,
                                              const std::vector<std::string>& args);

}  // namespace devlink::process
