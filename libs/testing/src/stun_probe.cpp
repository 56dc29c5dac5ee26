#include "devlink/testing/stun_probe.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>

#include "udp_probe.hpp"

namespace devlink::testing {

namespace {

namespace asio = boost::asio;
using TransactionId = std::array<std::uint8_t, 12>;

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr std::size_t kHeaderSize = 20;
constexpr auto kResendEvery = std::chrono::milliseconds(50);

TransactionId random_transaction_id() {
  std::random_device random;
  TransactionId id;
  for (auto& byte : id) byte = static_cast<std::uint8_t>(random());
  return id;
}

std::array<std::uint8_t, kHeaderSize> binding_request(const TransactionId& id) {
  std::array<std::uint8_t, kHeaderSize> m{};
  m[0] = kBindingRequest >> 8;
  m[1] = kBindingRequest & 0xFF;
  // m[2], m[3]: no attributes.
  for (int i = 0; i < 4; ++i) m[4 + i] = static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i));
  for (std::size_t i = 0; i < id.size(); ++i) m[8 + i] = id[i];
  return m;
}

// A whole Binding success response to our request: type, cookie and id
// match, and the length field covers exactly the attributes that came.
bool answers(const std::uint8_t* d, std::size_t size, const TransactionId& id) {
  if (size < kHeaderSize) return false;
  const unsigned type = (d[0] << 8) | d[1];
  const std::size_t length = (std::size_t{d[2]} << 8) | d[3];
  if (type != kBindingSuccess || length % 4 != 0 || kHeaderSize + length != size) return false;
  for (int i = 0; i < 4; ++i) {
    if (d[4 + i] != static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i))) return false;
  }
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (d[8 + i] != id[i]) return false;
  }
  return true;
}

}  // namespace

bool stun_binding_answered(const asio::ip::udp::endpoint& server, std::chrono::milliseconds wait) {
  const TransactionId id = random_transaction_id();
  const auto request = binding_request(id);
  return detail::udp_answered(
      server, request,
      [&id](std::span<const std::uint8_t> d) { return answers(d.data(), d.size(), id); },
      kResendEvery, wait);
}

}  // namespace devlink::testing
