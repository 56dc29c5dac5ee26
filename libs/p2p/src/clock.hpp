#pragma once
// The clock ngtcp2 is given (timestamps, Retry tokens): the steady clock in
// nanoseconds.

#include <chrono>
#include <cstdint>

namespace devlink::p2p::detail {

inline std::uint64_t now_ns() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace devlink::p2p::detail
