#include "devlink/testing/shaped_pair.hpp"

#include <utility>

namespace devlink::testing {

Awaitable<p2p::P2pResult<ShapedPair>> shaped_pair(boost::asio::any_io_executor ex,
                                                  p2p::EndpointOptions acceptor,
                                                  p2p::EndpointOptions dialler) {
  const p2p::testing::InboundPath server_in(acceptor);
  const p2p::testing::InboundPath client_in(dialler);
  auto linking = link_pair(std::move(ex), std::move(acceptor), std::move(dialler));
  auto pair = co_await std::move(linking);
  if (!pair) co_return fail(pair.error());
  co_return ShapedPair{{std::move(*pair)}, server_in, client_in};
}

Awaitable<p2p::P2pResult<ShapedPair>> shaped_pair(boost::asio::any_io_executor ex) {
  return shaped_pair(std::move(ex), acceptor_options(), p2p::EndpointOptions{});
}

}  // namespace devlink::testing
