#pragma once
// Where an endpoint can be reached: its identifier, an optional relay address
// (kept and carried, not used yet) and its direct UDP socket addresses.
//
// JSON form, members in this order, no whitespace:
//   {"id":"<64 hex>","relay":null,"addrs":["127.0.0.1:40123","[::1]:40124"]}
// Decoding is strict: exactly these three members, each once, with these types.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "devlink/p2p/endpoint_id.hpp"
#include "devlink/p2p/service.hpp"

namespace devlink::p2p {

using SocketAddress = boost::asio::ip::udp::endpoint;

struct AddressRecord {
  EndpointId id;
  std::optional<std::string> relay;
  std::vector<SocketAddress> addrs;

  std::string to_json() const;
  static P2pResult<AddressRecord> from_json(std::string_view text);

  friend bool operator==(const AddressRecord&, const AddressRecord&) = default;
};

// "127.0.0.1:40123" or "[::1]:40123".
std::string format_socket_address(const SocketAddress& addr);
// The inverse of format_socket_address: IPv6 only in brackets, port 1-65535
// in plain decimal without leading zeros.
P2pResult<SocketAddress> parse_socket_address(std::string_view text);

}  // namespace devlink::p2p
