#pragma once
// A linked pair whose paths towards each endpoint the test shapes: lossy or
// slow (devlink/p2p/testing/inbound_path.hpp).

#include <boost/asio/any_io_executor.hpp>

#include "devlink/p2p/testing/inbound_path.hpp"
#include "devlink/testing/linked_pair.hpp"

namespace devlink::testing {

struct ShapedPair : LinkedPair {
  p2p::testing::InboundPath server_in;  // what `server` receives
  p2p::testing::InboundPath client_in;  // what `client` receives
};

// link_pair with an inbound path installed in each of the options; both
// deliver everything until the test changes them.
Awaitable<p2p::P2pResult<ShapedPair>> shaped_pair(boost::asio::any_io_executor ex,
                                                  p2p::EndpointOptions acceptor,
                                                  p2p::EndpointOptions dialler);

// The same with acceptor_options() and a default dialler.
Awaitable<p2p::P2pResult<ShapedPair>> shaped_pair(boost::asio::any_io_executor ex);

}  // namespace devlink::testing
