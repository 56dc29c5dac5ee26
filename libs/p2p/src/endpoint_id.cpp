/*
 * Converts an endpoint id between its raw bytes and lowercase hex, and compares two ids without an
 * early exit; parse() takes exactly the form to_string() writes, so an id survives the round trip.
 */
#include "devlink/p2p/endpoint_id.hpp"

namespace devlink::p2p {

P2pResult<EndpointId> EndpointId::parse(std::string_view text) {
  if (text.size() != 2 * kSize) {
    return fail(
        p2p_error(errc::invalid_endpoint_id, "endpoint id must be 64 lowercase hex digits, got " +
                                                 std::to_string(text.size()) + " characters"));
  }
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::array<std::uint8_t, kSize> bytes{};
  for (std::size_t i = 0; i < text.size(); ++i) {
    int d = digit(text[i]);
    if (d < 0) {
      return fail(p2p_error(
          errc::invalid_endpoint_id,
          "endpoint id has a character other than 0-9a-f at position " + std::to_string(i)));
    }
    // The high digit comes first and the second shifts it up: "4a" gives 4, then 4 << 4 | 10 =
    // 0x4a.
    bytes[i / 2] = static_cast<std::uint8_t>(bytes[i / 2] << 4 | d);
  }
  return EndpointId(bytes);
}

std::string EndpointId::to_string() const {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * kSize);
  for (std::uint8_t b : bytes_) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0xf]);
  }
  return out;
}

bool EndpointId::equals_constant_time(const EndpointId& other) const {
  // volatile keeps the compiler from cutting the loop short once a difference is found, so timing
  // does not show where the ids differ.
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < kSize; ++i) diff = diff | (bytes_[i] ^ other.bytes_[i]);
  return diff == 0;
}

}  // namespace devlink::p2p
