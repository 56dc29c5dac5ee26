#pragma once
// Two endpoints on loopback and one connection between them: the set-up of
// most endpoint, stream and link tests.

#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "devlink/byte_stream.hpp"
#include "devlink/p2p/connection.hpp"
#include "devlink/p2p/endpoint.hpp"

namespace devlink::testing {

// The application protocol the acceptor of a linked pair registers.
inline const std::string kTestAlpn = "devlink-test/0";

// An acceptor on 127.0.0.1, on a port the system picks, accepting kTestAlpn.
p2p::EndpointOptions acceptor_options();

// Owns both endpoints: the connections stay usable for as long as the pair
// lives (handles that outlive their endpoint fail with "endpoint closed").
struct LinkedPair {
  p2p::Endpoint server, client;
  p2p::Connection conn;      // dialled by `client`
  p2p::Connection accepted;  // the same connection as `server` accepted it
};

// Binds the acceptor, binds the dialler, dials kTestAlpn and accepts; the
// first failure's text is the error. Options are taken by value (no default
// arguments: a temporary inside a co_await expression is unsafe with g++ 12).
Awaitable<p2p::P2pResult<LinkedPair>> link_pair(boost::asio::any_io_executor ex,
                                                p2p::EndpointOptions acceptor,
                                                p2p::EndpointOptions dialler);

// The same with acceptor_options() and a default dialler.
Awaitable<p2p::P2pResult<LinkedPair>> link_pair(boost::asio::any_io_executor ex);

}  // namespace devlink::testing
