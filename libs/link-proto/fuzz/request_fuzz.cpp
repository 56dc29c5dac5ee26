/*
 * Feeds arbitrary bytes to the request decoder and aborts if a decoded request changes when
 * re-encoded.
 */
#include <cstddef>
#include <cstdint>

#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace devlink::proto;
  fuzz::check_round_trip(std::string_view(reinterpret_cast<const char*>(data), size),
                         decode_request);
  return 0;
}
