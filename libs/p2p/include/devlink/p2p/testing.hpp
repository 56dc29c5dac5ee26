#pragma once
// Seams for tests of code built on this layer; not for production use.

#include "devlink/p2p/endpoint.hpp"

namespace devlink::p2p::testing {

// While `drop` is set, every datagram arriving at `endpoint` (its own socket
// and the sockets of its dials) is discarded unread, as if the network lost
// it; what the endpoint sends still leaves. Takes effect before any operation
// on the endpoint or its connections that starts after this call.
void drop_incoming(Endpoint& endpoint, bool drop);

}  // namespace devlink::p2p::testing
