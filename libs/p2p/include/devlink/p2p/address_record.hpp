#pragma once
// Where an endpoint can be reached: its identifier, the relays it keeps an
// allocation on (each TURN server with the relayed address it holds there)
// and its direct UDP socket addresses.
//
// JSON form, members in this order, no whitespace:
//   {"id":"<64 hex>","relay":null,"addrs":["127.0.0.1:40123","[::1]:40124"]}
//   {"id":"<64 hex>","relay":[{"server":"192.0.2.7:3478","addr":"192.0.2.7:49160"}],"addrs":[]}
// "relay" is null when the endpoint keeps no allocation. Decoding is strict:
// exactly these three members, each once, with these types; each relay entry
// exactly "server" and "addr".

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "devlink/p2p/endpoint_id.hpp"
#include "devlink/p2p/service.hpp"

namespace devlink::p2p {

using SocketAddress = boost::asio::ip::udp::endpoint;

// A relayed address and the TURN server that holds it.
struct RelayAddress {
  SocketAddress server;
  SocketAddress relayed;

  friend bool operator==(const RelayAddress&, const RelayAddress&) = default;
};

struct AddressRecord {
  EndpointId id;
  std::vector<RelayAddress> relays;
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
