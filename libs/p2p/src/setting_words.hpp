#pragma once
// The words of a setting read from the environment (DEVLINK_RELAY,
// DEVLINK_LOOKUP): runs of bytes between separators, empty runs skipped.

#include <string_view>
#include <vector>

namespace devlink::p2p::detail {

// Blanks and line ends always separate; `more` adds separators of its own.
inline std::vector<std::string_view> setting_words(std::string_view text,
                                                   std::string_view more = {}) {
  auto separator = [more](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
           more.find(c) != std::string_view::npos;
  };
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    if (separator(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !separator(text[end])) ++end;
    words.push_back(text.substr(i, end - i));
    i = end;
  }
  return words;
}

}  // namespace devlink::p2p::detail
