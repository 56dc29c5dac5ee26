#pragma once
// One QUIC connection to an authenticated peer.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "devlink/byte_stream.hpp"
#include "devlink/p2p/address_record.hpp"
#include "devlink/p2p/close_info.hpp"
#include "devlink/p2p/endpoint_id.hpp"
#include "devlink/p2p/recv_stream.hpp"
#include "devlink/p2p/send_stream.hpp"
#include "devlink/p2p/service.hpp"

namespace devlink::p2p {

namespace detail {
class ConnLease;
}  // namespace detail

struct BiStream {
  SendStream send;
  RecvStream recv;
};

// A shared handle: copies refer to the same connection. The connection closes
// itself (application code 0, empty reason) once every copy and every stream
// half of it is dropped. Handles stay safe to use after the connection or the
// endpoint is gone: operations then fail with the close text.
class Connection {
 public:
  Connection() = default;

  // Opens a bidirectional stream, waiting while the peer's stream limit is
  // reached. Failures: the close text, "operation cancelled".
  Awaitable<P2pResult<BiStream>> open_bi() const;
  // Waits for the peer to open a stream (it shows once the peer sends on it).
  Awaitable<P2pResult<BiStream>> accept_bi() const;

  // Sends CONNECTION_CLOSE with an application code and reason (truncated to
  // 1024 bytes) without waiting. Pending and later operations fail; the peer
  // reads both code and reason from its closed(). Closing twice is harmless.
  void close(std::uint64_t code, std::string_view reason) const;

  // Completes when the connection has ended, by either side or by loss.
  // Fails only with "operation cancelled".
  Awaitable<P2pResult<CloseInfo>> closed() const;

  const EndpointId& peer_id() const;
  const std::string& alpn() const;
  SocketAddress remote_address() const;
  bool valid() const { return lease_ != nullptr; }

 private:
  friend class Endpoint;
  explicit Connection(std::shared_ptr<detail::ConnLease> lease) : lease_(std::move(lease)) {}
  std::shared_ptr<detail::ConnLease> lease_;
};

}  // namespace devlink::p2p
