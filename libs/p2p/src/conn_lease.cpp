/*
 * Closes a leased connection through its executor.
 */
#include "conn_lease.hpp"

#include "conn_state.hpp"

namespace devlink::p2p::detail {

// The captured copy keeps the connection alive until a posted close runs.
ConnLease::~ConnLease() {
  run_or_post(conn->executor(), [c = conn] { c->close_app(0, {}); });
}

}  // namespace devlink::p2p::detail
