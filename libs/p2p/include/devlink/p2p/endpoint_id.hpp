#pragma once
// The identifier of an endpoint: its 32-byte Ed25519 public key. Text form is
// exactly 64 lowercase hexadecimal digits.

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "devlink/p2p/service.hpp"

namespace devlink::p2p {

class EndpointId {
 public:
  static constexpr std::size_t kSize = 32;

  EndpointId() = default;  // all zero: a placeholder, never a real key
  explicit EndpointId(const std::array<std::uint8_t, kSize>& bytes) : bytes_(bytes) {}

  // Strict: exactly 64 characters, each 0-9 or a-f.
  static P2pResult<EndpointId> parse(std::string_view text);

  const std::array<std::uint8_t, kSize>& bytes() const { return bytes_; }
  std::string to_string() const;

  // Compares in time independent of where the bytes differ (use this when
  // checking a presented key against the one expected).
  bool equals_constant_time(const EndpointId& other) const;

  friend bool operator==(const EndpointId&, const EndpointId&) = default;
  friend auto operator<=>(const EndpointId&, const EndpointId&) = default;

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

}  // namespace devlink::p2p
