#pragma once
// UTF-8 checks shared by the text rendering and the readers of child output.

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

}  // namespace devlink::utf8
