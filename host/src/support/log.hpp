#pragma once
// The host's log: whole lines on standard error, one write() per line under a
// lock, so lines from several threads (and forwarded child output) never mix
// and a reader watching for the address line always sees it intact.
//
// Never pass a token or a key to these functions. Texts from peers and from
// the controlled program may be passed: every line is made valid UTF-8, its
// control characters are escaped and its length is bounded.

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv_host {

// The longest line written, in bytes, before the note on what was cut.
inline constexpr std::size_t kMaxLogLine = 4096;

// `raw` as valid UTF-8 (ill-formed bytes become U+FFFD) with every control
// character written as an escape: C0 and DEL as \xNN, C1 and the
// bidirectional controls (U+202A..U+202E, U+2066..U+2069) as \uNNNN. No line
// feed, carriage return, terminal sequence or reordering of the line
// survives, so one call can never forge a second line, reach the terminal of
// whoever reads the log, or make a line read differently from what it holds.
std::string escape_log_text(std::string_view raw);

// Writes `line`, escaped and bounded to kMaxLogLine bytes, plus a line feed.
void log_line(std::string_view line);

// "<level>: <text>", for the host's own messages.
void log_info(std::string_view text);
void log_warn(std::string_view text);
void log_error(std::string_view text);

}  // namespace kiv_host
