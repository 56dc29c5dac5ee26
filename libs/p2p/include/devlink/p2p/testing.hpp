#pragma once
// Seams for tests of code built on this layer; not for production use.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "devlink/p2p/endpoint.hpp"

namespace devlink::p2p::testing {

// Decides, for each datagram arriving at an endpoint (its own socket and the
// sockets of its dials, in arrival order), whether it is delivered: false
// discards it unread, as if the network had lost it. Runs on the endpoint's
// executor; it may keep state (a counter, a generator) without locking.
using ReceiveFilter = std::function<bool(std::span<const std::uint8_t> datagram)>;

// Installs `filter` (empty: deliver everything); what the endpoint sends
// still leaves. Takes effect before any operation on the endpoint or its
// connections that starts after this call.
void set_receive_filter(Endpoint& endpoint, ReceiveFilter filter);

// Holds each datagram arriving at the endpoint (as the filter sees them, of
// those it passes) for `delay` before it is handled, in arrival order: a path
// with that much one-way delay towards this endpoint. Zero ends it; datagrams
// held already still wait their time. Takes effect like set_receive_filter.
void set_receive_delay(Endpoint& endpoint, std::chrono::milliseconds delay);

// Drops every datagram while `drop` is set.
void drop_incoming(Endpoint& endpoint, bool drop);

// Drops the nth, 2nth, 3nth ... datagram (n >= 2).
ReceiveFilter drop_every(std::size_t n);

// Drops each datagram with probability `percent` / 100, decided by a
// generator seeded with `seed`: the same seed drops the same positions.
ReceiveFilter drop_randomly(unsigned percent, std::uint64_t seed);

// The first Initial of `count` genuine dials offering `alpn`, each from its
// own socket with its own connection ids, caught on a local UDP socket and
// never answered: what an attacker replays from forged addresses, for flood
// tests and benchmarks. Fewer when a dial fails to start.
Awaitable<std::vector<std::vector<std::uint8_t>>> capture_initials(
    boost::asio::any_io_executor executor, std::size_t count, std::string alpn);

}  // namespace devlink::p2p::testing
