#pragma once
// Bytes on the wire as the codec tests write them: hex text with any
// spacing, and concatenation.

#include <cctype>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace devlink::p2p::detail::wire {

using Bytes = std::vector<std::uint8_t>;

// The bytes of the hex digits in `text`; anything else (spaces, line ends)
// is skipped, so a message can be laid out field by field.
inline Bytes hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (const char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace devlink::p2p::detail::wire
