#pragma once
// Test seam: holds the datagrams arriving at an endpoint for a fixed time
// before they are read, as a path with that much one-way delay would, in
// arrival order. Executor only.
//
// Ownership: shared by the endpoint's receive filter and, while datagrams
// wait, by its own timer; each held datagram's delivery refers to its
// receiver weakly, so a receiver gone meanwhile just misses it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "op.hpp"
#include "socket.hpp"

namespace devlink::p2p::detail {

class DelayLine : public std::enable_shared_from_this<DelayLine> {
 public:
  using Deliver = std::function<void(const Datagram& datagram, const std::uint8_t* data)>;

  DelayLine(const Executor& executor, std::shared_ptr<WakeList> wakes,
            std::chrono::nanoseconds delay)
      : delay_(delay), timer_(executor), wakes_(std::move(wakes)) {}

  // Copies the datagram; `deliver` gets it once the delay has passed and
  // every datagram held before it was delivered.
  void hold(const Datagram& datagram, const std::uint8_t* data, Deliver deliver);

 private:
  struct Held {
    std::chrono::steady_clock::time_point due;
    Datagram datagram;
    std::vector<std::uint8_t> bytes;
    Deliver deliver;
  };
  void arm();

  const std::chrono::nanoseconds delay_;
  std::deque<Held> queue_;
  boost::asio::steady_timer timer_;
  const std::shared_ptr<WakeList> wakes_;
};

// Hands a datagram that passed the filter to `(receiver.*handle)` now, or
// through the filter's delay line when a test set one.
template <class Receiver>
void deliver(const ReceiveFilter& filter, Receiver& receiver,
             void (Receiver::*handle)(const Datagram&, const std::uint8_t*),
             const Datagram& datagram, const std::uint8_t* data) {
  if (!filter.delay) {
    (receiver.*handle)(datagram, data);
    return;
  }
  filter.delay->hold(
      datagram, data,
      [weak = receiver.weak_from_this(), handle](const Datagram& d, const std::uint8_t* bytes) {
        if (auto r = weak.lock()) ((*r).*handle)(d, bytes);
      });
}

}  // namespace devlink::p2p::detail
