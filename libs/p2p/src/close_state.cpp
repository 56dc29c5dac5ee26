#include "close_state.hpp"

namespace devlink::p2p::detail {

CloseState::Step CloseState::closed_locally(CloseInfo info, P2pError failure,
                                            std::vector<std::uint8_t> packet,
                                            const ngtcp2_path& path, Clock::time_point deadline) {
  if (!live()) return Step::None;
  if (packet.empty()) return ended(std::move(info), std::move(failure));
  packet_ = std::move(packet);
  ngtcp2_path_storage_init(&path_, path.local.addr, path.local.addrlen, path.remote.addr,
                           path.remote.addrlen, nullptr);
  return linger(Phase::Closing, std::move(info), std::move(failure), deadline);
}

CloseState::Step CloseState::peer_closed(CloseInfo info, P2pError failure,
                                         Clock::time_point deadline) {
  if (!live()) return Step::None;
  return linger(Phase::Draining, std::move(info), std::move(failure), deadline);
}

CloseState::Step CloseState::ended(CloseInfo info, P2pError failure) {
  if (phase_ == Phase::Closed) return Step::None;
  if (!info_) {
    info_ = std::move(info);
    failure_ = std::move(failure);
  }
  return end_now();
}

CloseState::Step CloseState::linger(Phase phase, CloseInfo info, P2pError failure,
                                    Clock::time_point deadline) {
  phase_ = phase;
  info_ = std::move(info);
  failure_ = std::move(failure);
  deadline_ = deadline;
  return Step::Linger;
}

CloseState::Step CloseState::end_now() {
  phase_ = Phase::Closed;
  packet_.clear();
  return Step::Closed;
}

}  // namespace devlink::p2p::detail
