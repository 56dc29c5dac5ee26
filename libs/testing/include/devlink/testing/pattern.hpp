#pragma once
// Test payloads that show a lost, repeated or reordered byte.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace devlink::testing {

// Bytes that differ from their neighbours and from shifted copies of themselves.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + seed + (i >> 12));
  return v;
}

}  // namespace devlink::testing
