#pragma once
// How a connection ended, as either side learns it.

#include <cstdint>
#include <string>

namespace devlink::p2p {

struct CloseInfo {
  enum class Origin {
    Peer,   // the peer sent CONNECTION_CLOSE (or a stateless reset)
    Local,  // this side closed it (Connection::close, endpoint close, last handle dropped)
    Lost,   // no close was exchanged: idle timeout, handshake timeout, peer unreachable
  };
  Origin origin = Origin::Lost;
  // True when `code` is an application error code (Connection::close); false
  // for a QUIC transport error code (0x100 + n is TLS alert n).
  bool application = false;
  std::uint64_t code = 0;
  std::string reason;  // the peer's reason bytes as received (may be empty)
  // The peer answered with a stateless reset: it no longer knows the
  // connection (it restarted, or lost its state). Origin Peer, transport
  // code 0, reason "stateless reset".
  bool stateless_reset = false;

  // Short lowercase description, e.g. `connection closed by peer: code 0 "bye"`.
  // Pending operations of a closed connection fail with exactly this text.
  std::string text() const;
};

}  // namespace devlink::p2p
