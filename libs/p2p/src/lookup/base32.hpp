#pragma once
// Base32 (the standard alphabet a-z, 2-7) in lowercase without padding: how
// an endpoint's identifier becomes one DNS label. 32 bytes give 52
// characters, within a label's 63.
//
// The decoder accepts either case (DNS compares names case-insensitively and
// resolvers may change case) but nothing else: no padding, no other
// character, no length that no byte string encodes to, and no set bits after
// the last whole byte. So every byte string has exactly one lowercase text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devlink/p2p/endpoint_id.hpp"

namespace devlink::p2p::detail::dns {

// The label of an endpoint identifier: 52 characters.
inline constexpr std::size_t kEndpointLabelSize = 52;

std::string base32_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text);

std::string endpoint_label(const EndpointId& id);
// Exactly kEndpointLabelSize characters that decode to 32 bytes.
std::optional<EndpointId> endpoint_from_label(std::string_view label);

}  // namespace devlink::p2p::detail::dns
