#include "devlink/testing/linked_pair.hpp"

#include <utility>

#include <boost/asio/ip/address_v4.hpp>

namespace devlink::testing {

p2p::EndpointOptions acceptor_options() {
  p2p::EndpointOptions options;
  options.bind_address = p2p::SocketAddress(boost::asio::ip::address_v4::loopback(), 0);
  options.accept_alpns = {kTestAlpn};
  return options;
}

Awaitable<p2p::P2pResult<LinkedPair>> link_pair(boost::asio::any_io_executor ex,
                                                p2p::EndpointOptions acceptor,
                                                p2p::EndpointOptions dialler) {
  auto server = co_await p2p::Endpoint::bind(ex, acceptor);
  if (!server) co_return fail(server.error());
  auto client = co_await p2p::Endpoint::bind(ex, dialler);
  if (!client) co_return fail(client.error());
  auto conn = co_await client->dial(server->address_record(), kTestAlpn);
  if (!conn) co_return fail(conn.error());
  auto accepted = co_await server->accept();
  if (!accepted) co_return fail(accepted.error());
  co_return LinkedPair{std::move(*server), std::move(*client), std::move(*conn),
                       std::move(*accepted)};
}

Awaitable<p2p::P2pResult<LinkedPair>> link_pair(boost::asio::any_io_executor ex) {
  return link_pair(std::move(ex), acceptor_options(), p2p::EndpointOptions{});
}

}  // namespace devlink::testing
