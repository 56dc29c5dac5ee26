#pragma once
// The link server's limits: time a peer may take, and how much of the host
// one peer may hold before its token is checked (connections, request bytes,
// follows). Settings of `run` (see usage() and host/README.md).

#include <chrono>
#include <cstddef>

namespace kiv_host {

struct ServerLimits {
  // A stream must bring its whole request frame within this.
  std::chrono::milliseconds request_timeout{30'000};
  // How long a drain's events wait for the peer to acknowledge the answer
  // before they go back to the spool.
  std::chrono::milliseconds ack_timeout{30'000};
  // Connections served at once; one more is closed with a reason.
  std::size_t max_connections = 32;
  // Request bytes one connection may hold across its streams before they are
  // decoded: enough for two frames of the largest size.
  std::size_t max_request_bytes = 2 * 1'048'576;
  // Follow streams one connection may hold open at once.
  std::size_t max_follows = 8;
};

}  // namespace kiv_host
