/*
 * Puts a filter and an optional delay line between a datagram's arrival and its receiver. The
 * filter runs first, so what it rejects never enters the line. Setters go through apply, which
 * changes the state directly until attach supplies an executor, and through that executor
 * afterwards.
 */
#include "inbound_gate.hpp"

#include <span>
#include <utility>

namespace devlink::p2p::testing {

void InboundGate::attach(const p2p::detail::Executor& executor,
                         std::shared_ptr<p2p::detail::WakeList> wakes) {
  executor_ = executor;
  wakes_ = std::move(wakes);
  // A delay set before the endpoint was bound.
  if (delay_.count() > 0) line_ = std::make_shared<DelayLine>(executor, wakes_, delay_);
}

void InboundGate::on_arrival(const p2p::detail::Datagram& datagram, const std::uint8_t* data,
                             std::weak_ptr<p2p::detail::DatagramReceiver> receiver) {
  if (filter_ && !filter_(std::span<const std::uint8_t>(data, datagram.size))) return;
  if (line_) {
    line_->hold(datagram, data, std::move(receiver));
  } else if (auto r = receiver.lock()) {
    r->on_datagram(datagram, data);
  }
}

template <class F>
void InboundGate::apply(F change) {
  if (!executor_) {
    change(*this);
    return;
  }
  // The captured self keeps the gate alive until a posted change has run.
  p2p::detail::run_or_post(*executor_, [self = shared_from_this(),
                                        change = std::move(change)]() mutable { change(*self); });
}

void InboundGate::set_filter(ReceiveFilter filter) {
  apply([filter = std::move(filter)](InboundGate& gate) mutable {
    gate.filter_ = std::move(filter);
  });
}

void InboundGate::set_delay(std::chrono::nanoseconds delay) {
  apply([delay](InboundGate& gate) {
    gate.delay_ = delay;
    // Entries in the old line survive, since its pending wait owns it. After a cut from 200 ms to
    // zero, new datagrams can therefore overtake held ones.
    gate.line_ = nullptr;
    if (delay.count() > 0 && gate.executor_) {
      gate.line_ = std::make_shared<DelayLine>(*gate.executor_, gate.wakes_, delay);
    }
  });
}

}  // namespace devlink::p2p::testing
