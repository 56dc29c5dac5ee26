#pragma once
// The host's log: whole lines on standard error, one write() per line under a
// lock, so lines from several threads (and forwarded child output) never mix
// and a reader watching for the address line always sees it intact.
//
// Never pass a token, a key or a request's texts to these functions.

#include <string_view>

namespace kiv_host {

// Writes `line` plus a line feed; the line is cut at its first line feed or
// carriage return so one call can never forge a second line.
void log_line(std::string_view line);

// "<level>: <text>", for the host's own messages.
void log_info(std::string_view text);
void log_warn(std::string_view text);
void log_error(std::string_view text);

}  // namespace kiv_host
