#pragma once
// Base64 with the standard alphabet and padding (RFC 4648, section 4): the
// form TURN's shared-secret passwords, TSIG secrets and record signatures use.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace devlink::p2p::detail {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// Strict: padded to a multiple of four, no whitespace, no bits set beyond
// the last byte, so each byte string has exactly one text.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace devlink::p2p::detail
