#pragma once
// The host's wall clock, for the timestamps it stores and hands out.

#include <cstdint>

namespace kiv_host {

// Milliseconds since the Unix epoch.
std::uint64_t now_ms();

}  // namespace kiv_host
