#include "base32.hpp"

#include <algorithm>
#include <array>

namespace devlink::p2p::detail::dns {
namespace {

constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";

// The 5-bit value of a character, or -1.
int value_of(char c) {
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

std::string base32_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;  // at most 12 pending bits
  int bits = 0;
  for (const std::uint8_t b : bytes) {
    buffer = (buffer << 8 | b) & 0xFFF;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(buffer >> bits) & 0x1F]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 0x1F]);
  return out;
}

std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
  // A group of 8 characters holds 5 bytes; a final partial group of 2, 4, 5
  // or 7 characters holds 1, 2, 3 or 4. No byte count gives 1, 3 or 6.
  const std::size_t rest = text.size() % 8;
  if (rest == 1 || rest == 3 || rest == 6) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t buffer = 0;  // at most 12 pending bits
  int bits = 0;
  for (const char c : text) {
    const int v = value_of(c);
    if (v < 0) return std::nullopt;
    buffer = (buffer << 5 | static_cast<std::uint32_t>(v)) & 0xFFF;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
    }
  }
  // The bits left over pad the last character: the encoder writes zeros.
  if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string endpoint_label(const EndpointId& id) {
  return base32_encode(id.bytes());
}

std::optional<EndpointId> endpoint_from_label(std::string_view label) {
  if (label.size() != kEndpointLabelSize) return std::nullopt;
  const auto bytes = base32_decode(label);
  if (!bytes || bytes->size() != EndpointId::kSize) return std::nullopt;
  std::array<std::uint8_t, EndpointId::kSize> raw{};
  std::copy(bytes->begin(), bytes->end(), raw.begin());
  return EndpointId(raw);
}

}  // namespace devlink::p2p::detail::dns
