/*
 * Passes a test's changes on to the gate it shares with the endpoint options, and builds counting
 * and random filters.
 */
#include "devlink/p2p/testing/inbound_path.hpp"

#include <random>

#include "inbound_gate.hpp"

namespace devlink::p2p::testing {

InboundPath::InboundPath(EndpointOptions& options) : gate_(std::make_shared<InboundGate>()) {
  options.receive_hook = gate_;
}

void InboundPath::set_filter(ReceiveFilter filter) const {
  gate_->set_filter(std::move(filter));
}

void InboundPath::set_delay(std::chrono::milliseconds delay) const {
  gate_->set_delay(delay);
}

void InboundPath::drop_all(bool drop) const {
  gate_->set_filter(drop ? ReceiveFilter([](auto) { return false; }) : ReceiveFilter());
}

ReceiveFilter drop_every(std::size_t n) {
  // With n = 3, counts 1 and 2 pass and 3 leaves remainder 0, so it is dropped.
  return
      [n, seen = std::size_t{0}](std::span<const std::uint8_t>) mutable { return ++seen % n != 0; };
}

ReceiveFilter drop_randomly(unsigned percent, std::uint64_t seed) {
  return [percent, rng = std::mt19937_64(seed)](std::span<const std::uint8_t>) mutable {
    // The draw is 0 to 99: percent 30 drops 0 to 29, and 0 drops nothing.
    return rng() % 100 >= percent;
  };
}

}  // namespace devlink::p2p::testing
