#pragma once
// Genuine first packets of dials, for flood tests and benchmarks.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "devlink/byte_stream.hpp"

namespace devlink::p2p::testing {

// The first Initial of `count` genuine dials offering `alpn`, each from its
// own socket with its own connection ids, caught on a local UDP socket and
// never answered: what an attacker replays from forged addresses. Fewer when
// a dial fails to start.
Awaitable<std::vector<std::vector<std::uint8_t>>> capture_initials(
    boost::asio::any_io_executor executor, std::size_t count, std::string alpn);

}  // namespace devlink::p2p::testing
