#pragma once
// The path datagrams take towards one endpoint, as a test shapes it: lossy
// (a filter decides which datagrams arrive) or slow (each waits a fixed
// delay). What the endpoint sends is untouched.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "devlink/p2p/endpoint.hpp"

namespace devlink::p2p::testing {

class InboundGate;

// Decides, for each datagram arriving at the endpoint (its own socket, the
// sockets of its dials and relays, in arrival order), whether it arrives:
// false discards it, as if the network had lost it. Runs on the endpoint's
// executor; it may keep state (a counter, a generator) without locking.
using ReceiveFilter = std::function<bool(std::span<const std::uint8_t> datagram)>;

// Made before the endpoint is bound, into the options it is bound with; the
// test keeps it to change the path while the endpoint runs. Copies share one
// path. Each change takes effect before any operation on the endpoint or its
// connections that starts after the call (made on the endpoint's executor,
// it applies at once; elsewhere it is posted there).
class InboundPath {
 public:
  // A path that delivers everything at once, installed as
  // options.receive_hook (replacing any). One endpoint per path.
  explicit InboundPath(EndpointOptions& options);

  // Installs `filter` (empty: deliver everything).
  void set_filter(ReceiveFilter filter) const;
  // Holds each datagram that passes the filter for `delay` before the
  // endpoint handles it, in arrival order: a path with that much one-way
  // delay towards the endpoint. Zero ends it; datagrams held already still
  // wait their time. A receiver gone meanwhile misses what was held for it.
  void set_delay(std::chrono::milliseconds delay) const;
  // Drops every datagram while `drop` is set (a filter of its own, which
  // replaces the current one).
  void drop_all(bool drop) const;

 private:
  std::shared_ptr<InboundGate> gate_;
};

// Drops the nth, 2nth, 3nth ... datagram (n >= 2).
ReceiveFilter drop_every(std::size_t n);

// Drops each datagram with probability `percent` / 100, decided by a
// generator seeded with `seed`: the same seed drops the same positions.
ReceiveFilter drop_randomly(unsigned percent, std::uint64_t seed);

}  // namespace devlink::p2p::testing
