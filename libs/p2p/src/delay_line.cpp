/*
 * Keeps copies of incoming datagrams in a queue and hands them on from one timer, set for the
 * front entry. The delay is fixed, so due times never decrease along the queue.
 */
#include "delay_line.hpp"

namespace devlink::p2p::detail {

void DelayLine::hold(const Datagram& datagram, const std::uint8_t* data, Deliver deliver) {
  queue_.push_back({std::chrono::steady_clock::now() + delay_, datagram,
                    std::vector<std::uint8_t>(data, data + datagram.size), std::move(deliver)});
  // Only a first entry has to set the timer; later ones are reached when the handler arms it
  // again.
  if (queue_.size() == 1) arm();
}

void DelayLine::arm() {
  timer_.expires_at(queue_.front().due);
  timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (ec) return;
    WakeScope scope(self->wakes_);
    const auto now = std::chrono::steady_clock::now();
    while (!self->queue_.empty() && self->queue_.front().due <= now) {
      Held held = std::move(self->queue_.front());
      self->queue_.pop_front();
      held.deliver(held.datagram, held.bytes.data());
    }
    if (!self->queue_.empty()) self->arm();
  });
}

}  // namespace devlink::p2p::detail
