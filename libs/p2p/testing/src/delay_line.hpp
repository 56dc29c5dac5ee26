#pragma once
// Holds the datagrams arriving at an endpoint for a fixed time before they
// are handed on, as a path with that much one-way delay would, in arrival
// order. Executor only.
//
// Ownership: shared by the inbound gate and, while datagrams wait, by its
// own timer, so datagrams held when the delay changes still wait their time.
// Each held datagram refers to its receiver weakly: one gone meanwhile just
// misses it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "receive_hook.hpp"

namespace devlink::p2p::testing {

class DelayLine : public std::enable_shared_from_this<DelayLine> {
 public:
  DelayLine(const p2p::detail::Executor& executor, std::shared_ptr<p2p::detail::WakeList> wakes,
            std::chrono::nanoseconds delay)
      : delay_(delay), timer_(executor), wakes_(std::move(wakes)) {}

  // Copies the datagram; `receiver` gets it once the delay has passed and
  // every datagram held before it was handed on.
  void hold(const p2p::detail::Datagram& datagram, const std::uint8_t* data,
            std::weak_ptr<p2p::detail::DatagramReceiver> receiver);

 private:
  struct Held {
    std::chrono::steady_clock::time_point due;
    p2p::detail::Datagram datagram;
    std::vector<std::uint8_t> bytes;
    std::weak_ptr<p2p::detail::DatagramReceiver> receiver;
  };
  void arm();

  const std::chrono::nanoseconds delay_;
  std::deque<Held> queue_;
  boost::asio::steady_timer timer_;
  const std::shared_ptr<p2p::detail::WakeList> wakes_;
};

}  // namespace devlink::p2p::testing
