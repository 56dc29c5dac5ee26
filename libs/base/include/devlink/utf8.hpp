#pragma once
// UTF-8 checks and the escaped display form of texts, shared by the text
// rendering, the JSON reader's messages and the readers of child output.

#include <cstddef>
#include <string>
#include <string_view>

namespace devlink::utf8 {

// Decodes the well-formed UTF-8 sequence starting at text[i] into `code_point`
// and returns its length; returns 0 when the bytes there are not well-formed
// (overlong forms, surrogates and values above U+10FFFF included).
std::size_t decode(std::string_view text, std::size_t i, char32_t& code_point);

bool is_valid(std::string_view text);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string to_valid_lossy(std::string_view text);

// Whether append_escaped escapes double quotes: needed where the text goes
// between quotes, not where it stands alone (a line for people).
enum class Quotes { Escape, Keep };

// Appends `text` in its display form, without quotes: \" \\ \t \r \n \0 for
// those characters (\" only with Quotes::Escape), \u{hex} for other characters
// that would not show or would change how the rest of a line shows (controls,
// invisible format characters), \xNN for each byte that is not well-formed
// UTF-8, and everything else as is. The result is always valid UTF-8 and holds
// no control character.
void append_escaped(std::string& out, std::string_view text, Quotes quotes = Quotes::Escape);

// The display form (see append_escaped) of at most the first `max_bytes`
// bytes of `text`, cut at a character boundary and ended with "…" when cut:
// how a message quotes a value that came from a peer without echoing it at
// length.
std::string excerpt(std::string_view text, std::size_t max_bytes = 32);

}  // namespace devlink::utf8
