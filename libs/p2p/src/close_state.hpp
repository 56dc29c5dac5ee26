#pragma once
// The life of a connection from the handshake to its end, without I/O: which
// phase it is in, how it ended (the first end wins) and the text its pending
// operations fail with. The connection carries out each step's effects.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <ngtcp2/ngtcp2.h>

#include "devlink/p2p/close_info.hpp"
#include "devlink/p2p/errc.hpp"

namespace devlink::p2p::detail {

enum class Phase {
  Handshaking,  // not yet confirmed (client) or completed (server)
  Open,
  Closing,   // this side sent CONNECTION_CLOSE; repeats it to late packets
  Draining,  // the peer closed; nothing more is sent
  Closed,    // gone: no state left to serve
};

class CloseState {
 public:
  // What the connection does after a step.
  enum class Step {
    None,    // nothing changed (already ending)
    Linger,  // fail pending operations, wait until deadline()
    Closed,  // fail pending operations, release everything
  };
  using Clock = std::chrono::steady_clock;

  Phase phase() const { return phase_; }
  bool live() const { return phase_ == Phase::Handshaking || phase_ == Phase::Open; }
  void opened() {
    if (phase_ == Phase::Handshaking) phase_ = Phase::Open;
  }

  // This side sent CONNECTION_CLOSE as `packet` (empty when none could be
  // written: then there is nothing to repeat and the connection ends now).
  Step closed_locally(CloseInfo info, P2pError failure, std::vector<std::uint8_t> packet,
                      const ngtcp2_path& path, Clock::time_point deadline);
  // The peer closed (or reset) the connection.
  Step peer_closed(CloseInfo info, P2pError failure, Clock::time_point deadline);
  // Ends at once: no close to exchange (timeouts, unreachable peer, abort).
  Step ended(CloseInfo info, P2pError failure);
  // The lingering period is over.
  Step expire() { return lingering() ? end_now() : Step::None; }

  bool lingering() const { return phase_ == Phase::Closing || phase_ == Phase::Draining; }
  Clock::time_point deadline() const { return deadline_; }
  // The first end's description, once there is one.
  const std::optional<CloseInfo>& info() const { return info_; }
  // What pending and later operations fail with.
  P2pError failure() const { return failure_ ? *failure_ : p2p_error(errc::not_established); }
  const std::vector<std::uint8_t>& close_packet() const { return packet_; }
  const ngtcp2_path& close_path() const { return path_.path; }

 private:
  Step linger(Phase phase, CloseInfo info, P2pError failure, Clock::time_point deadline);
  Step end_now();

  Phase phase_ = Phase::Handshaking;
  std::optional<CloseInfo> info_;
  std::optional<P2pError> failure_;
  std::vector<std::uint8_t> packet_;
  ngtcp2_path_storage path_{};
  Clock::time_point deadline_{};
};

}  // namespace devlink::p2p::detail
