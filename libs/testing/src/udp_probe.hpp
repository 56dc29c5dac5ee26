#pragma once
// The wait both server probes share: a request sent to a server over a
// connected UDP socket (so only the server's datagrams arrive) and sent again
// every `resend_every`, until a datagram `answers` accepts arrives or `wait`
// has passed. The kernel's "port unreachable" for a request sent before the
// server listened does not end the wait.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

#include <boost/asio/ip/udp.hpp>

namespace devlink::testing::detail {

bool udp_answered(const boost::asio::ip::udp::endpoint& server,
                  std::span<const std::uint8_t> request,
                  const std::function<bool(std::span<const std::uint8_t>)>& answers,
                  std::chrono::milliseconds resend_every, std::chrono::milliseconds wait);

}  // namespace devlink::testing::detail
