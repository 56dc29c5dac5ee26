#pragma once
// Whether a STUN server answers: the readiness check of the TURN servers the
// relay tests use. A bare Binding request (RFC 8489: 20-byte header, no
// attributes) goes out every 50 ms with one transaction id, as a client's
// retransmissions do, until a success response with that id comes back or
// the wait is over. Needs no credentials: coturn answers Binding requests
// from anyone unless told otherwise.

#include <chrono>

#include <boost/asio/ip/udp.hpp>

namespace devlink::testing {

// True when `server` answered within `wait` (at least one request is sent).
bool stun_binding_answered(const boost::asio::ip::udp::endpoint& server,
                           std::chrono::milliseconds wait);

}  // namespace devlink::testing
