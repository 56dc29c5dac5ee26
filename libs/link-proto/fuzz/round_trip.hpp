#pragma once
// The properties every decoder target checks: what decodes, re-encodes and
// decodes again to the same value; what does not decode fails with a short
// message that is valid UTF-8 without control characters (it is logged and
// sent back to the peer).

#include <cstdlib>
#include <string_view>

#include "devlink/proto/json.hpp"
#include "devlink/utf8.hpp"

namespace devlink::proto::fuzz {

template <class Decode>
void check_round_trip(std::string_view input, Decode decode_fn) {
  auto first = decode_fn(input);
  if (!first) {
    const std::string& message = first.error().message;
    if (message.size() > 512 || !utf8::is_valid(message)) std::abort();
    for (const char c : message) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
    }
    return;
  }
  const std::string again = encode(*first);
  auto second = decode_fn(again);
  if (!second || !(*second == *first)) std::abort();
}

}  // namespace devlink::proto::fuzz
