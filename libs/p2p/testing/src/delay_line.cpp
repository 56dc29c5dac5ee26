/*
 * Queues copies of datagrams with their due times and uses one timer, set for the front entry, to
 * hand them to receivers that still exist.
 */
#include "delay_line.hpp"

namespace devlink::p2p::testing {

void DelayLine::hold(const p2p::detail::Datagram& datagram, const std::uint8_t* data,
                     std::weak_ptr<p2p::detail::DatagramReceiver> receiver) {
  queue_.push_back({std::chrono::steady_clock::now() + delay_, datagram,
                    std::vector<std::uint8_t>(data, data + datagram.size), std::move(receiver)});
  // With older entries queued, a wait is already pending or the handler will re-arm.
  if (queue_.size() == 1) arm();
}

void DelayLine::arm() {
  timer_.expires_at(queue_.front().due);
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec) return;
    // Waiters completed by the receivers resume at the earliest when this scope closes, after the
    // loop and re-arming.
    p2p::detail::WakeScope scope(self->wakes_);
    const auto now = std::chrono::steady_clock::now();
    while (!self->queue_.empty() && self->queue_.front().due <= now) {
      Held held = std::move(self->queue_.front());
      self->queue_.pop_front();
      if (auto receiver = held.receiver.lock()) {
        receiver->on_datagram(held.datagram, held.bytes.data());
      }
    }
    if (!self->queue_.empty()) self->arm();
  });
}

}  // namespace devlink::p2p::testing
