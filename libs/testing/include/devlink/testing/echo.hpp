#pragma once
// The far end most link tests talk to: it echoes each stream once the peer
// has finished it.

#include <string>
#include <string_view>

#include "devlink/byte_stream.hpp"
#include "devlink/p2p/connection.hpp"
#include "devlink/p2p/endpoint.hpp"

namespace devlink::testing {

// Echoes every stream of `conn` back once the peer finishes it, one stream
// after the other, until the connection ends.
Awaitable<void> echo_streams(p2p::Connection conn);

// Accepts connections on `server` until it is closed and echoes the streams
// of each (on a coroutine of its own). `server` must outlive the returned
// awaitable.
Awaitable<void> echo_connections(p2p::Endpoint& server);

// One exchange with an echoing peer: `text` on a fresh stream, finished, and
// its echo read back. The error names the step that failed and its text.
Awaitable<Result<std::string, std::string>> round_trip(const p2p::Connection& conn,
                                                       std::string_view text);

}  // namespace devlink::testing
