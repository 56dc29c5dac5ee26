#pragma once
// Held by every public handle of one connection (Connection, SendStream,
// RecvStream); the last one gone closes the connection.

#include <memory>
#include <utility>

namespace devlink::p2p::detail {

class ConnState;

class ConnLease {
 public:
  explicit ConnLease(std::shared_ptr<ConnState> c) : conn(std::move(c)) {}
  // Closes the connection (application code 0) on its executor.
  ~ConnLease();
  ConnLease(const ConnLease&) = delete;
  ConnLease& operator=(const ConnLease&) = delete;
  const std::shared_ptr<ConnState> conn;
};

}  // namespace devlink::p2p::detail
