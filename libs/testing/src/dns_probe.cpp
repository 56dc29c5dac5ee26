#include "devlink/testing/dns_probe.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "udp_probe.hpp"

namespace devlink::testing {

namespace {

namespace asio = boost::asio;

constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxName = 255;  // in wire form, final root label included
constexpr std::uint16_t kTypeSoa = 6;
constexpr std::uint16_t kClassIn = 1;
constexpr auto kResendEvery = std::chrono::milliseconds(20);

// The query in wire form, or nothing for a name with an empty or too long
// label or too long in all.
std::optional<std::vector<std::uint8_t>> soa_query(std::uint16_t id, std::string_view zone) {
  std::vector<std::uint8_t> m(kHeaderSize, 0);
  m[0] = static_cast<std::uint8_t>(id >> 8);
  m[1] = static_cast<std::uint8_t>(id & 0xFF);
  // m[2], m[3]: a standard query, no recursion wanted.
  m[5] = 1;                   // QDCOUNT
  std::size_t name_size = 1;  // the root label
  // Bounded by the zone's length: each round consumes one label.
  while (!zone.empty()) {
    const std::size_t dot = zone.find('.');
    const std::string_view label = zone.substr(0, dot);
    zone = dot == std::string_view::npos ? std::string_view{} : zone.substr(dot + 1);
    if (label.empty() || label.size() > kMaxLabel) return std::nullopt;
    if (dot != std::string_view::npos && zone.empty()) return std::nullopt;  // "a.b."
    name_size += 1 + label.size();
    if (name_size > kMaxName) return std::nullopt;
    m.push_back(static_cast<std::uint8_t>(label.size()));
    m.insert(m.end(), label.begin(), label.end());
  }
  if (name_size == 1) return std::nullopt;  // the root zone is no test's
  m.push_back(0);
  m.push_back(kTypeSoa >> 8);
  m.push_back(kTypeSoa & 0xFF);
  m.push_back(kClassIn >> 8);
  m.push_back(kClassIn & 0xFF);
  return m;
}

// A response to our query (id, QR set, opcode QUERY) with RCODE NOERROR and
// at least one answer record. The records themselves are not read.
bool answers(const std::uint8_t* d, std::size_t size, std::uint16_t id) {
  if (size < kHeaderSize) return false;
  if (((d[0] << 8) | d[1]) != id) return false;
  const bool response = (d[2] & 0x80) != 0;
  const unsigned opcode = (d[2] >> 3) & 0x0F;
  const unsigned rcode = d[3] & 0x0F;
  const unsigned answer_count = (d[6] << 8) | d[7];
  return response && opcode == 0 && rcode == 0 && answer_count > 0;
}

}  // namespace

bool dns_soa_answered(const asio::ip::udp::endpoint& server, std::string_view zone,
                      std::chrono::milliseconds wait) {
  std::random_device random;
  const auto id = static_cast<std::uint16_t>(random());
  const auto query = soa_query(id, zone);
  if (!query) return false;

  // An answer without the record while the zone still loads is not one.
  return detail::udp_answered(
      server, *query,
      [id](std::span<const std::uint8_t> d) { return answers(d.data(), d.size(), id); },
      kResendEvery, wait);
}

}  // namespace devlink::testing
