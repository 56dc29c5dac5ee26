#pragma once
// The property every decoder target checks: what decodes, re-encodes and
// decodes again to the same value, and renders without trouble.

#include <cstdlib>
#include <string_view>

#include "devlink/proto/json.hpp"

namespace devlink::proto::fuzz {

template <class Decode>
void check_round_trip(std::string_view input, Decode decode_fn) {
  auto first = decode_fn(input);
  if (!first) return;
  const std::string again = encode(*first);
  auto second = decode_fn(again);
  if (!second || !(*second == *first)) std::abort();
}

}  // namespace devlink::proto::fuzz
