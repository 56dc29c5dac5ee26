/*
 * Reads the system clock, so values can step backwards when the time is adjusted.
 */
#include "support/clock.hpp"

#include <chrono>

namespace kiv_host {

std::uint64_t now_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace kiv_host
