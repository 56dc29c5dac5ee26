/*
 * Puts arbitrary bytes through the response round trip, then renders what decodes.
 */
#include <cstddef>
#include <cstdint>

#include "devlink/proto/render.hpp"
#include "round_trip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace devlink::proto;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz::check_round_trip(input, decode_response);
  // Decodes again because check_round_trip returns nothing; the rendered text is discarded.
  if (auto response = decode_response(input)) (void)render(*response);
  return 0;
}
