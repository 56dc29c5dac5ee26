#pragma once
// The properties every decoder target checks: what decodes, re-encodes and
// decodes again to the same value; what does not decode fails with a short
// message that is valid UTF-8 without control characters (it is sent back to
// the peer), and so is its log form, within its bound, the quoted input's
// place inside the message.

#include <cstdlib>
#include <string_view>

#include "devlink/proto/json.hpp"
#include "devlink/utf8.hpp"

namespace devlink::proto::fuzz {

// Aborts unless `text` is at most `max` bytes of valid UTF-8 without control
// characters.
inline void check_shown(std::string_view text, std::size_t max) {
  if (text.size() > max || !utf8::is_valid(text)) std::abort();
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
  }
}

template <class Decode>
void check_round_trip(std::string_view input, Decode decode_fn) {
  auto first = decode_fn(input);
  if (!first) {
    const DecodeError& error = first.error();
    check_shown(error.message, 512);
    if (error.input_at > error.message.size() ||
        error.input_size > error.message.size() - error.input_at)
      std::abort();
    check_shown(loggable(error), kMaxLoggedMessage + 3);
    return;
  }
  const std::string again = encode(*first);
  auto second = decode_fn(again);
  if (!second || !(*second == *first)) std::abort();
}

}  // namespace devlink::proto::fuzz
