#pragma once
// The served side of the device link: accepts connections on the host's
// endpoint and answers every bidirectional stream as one request (or, for
// digest-follow, as a stream of deltas), each stream on a coroutine of its
// own so a slow or broken one never holds up the others.

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "devlink/byte_stream.hpp"
#include "devlink/p2p/connection.hpp"
#include "devlink/p2p/endpoint.hpp"
#include "dispatcher.hpp"

namespace kiv_host {

inline constexpr std::string_view kLinkAlpn = "kiv-mobile/link/0";

struct ServerLimits {
  // A stream must bring its whole request frame within this.
  std::chrono::milliseconds request_timeout{30'000};
  // After the answer, how long the peer may take to finish its half.
  std::chrono::milliseconds finish_timeout{5'000};
  // How long a drain's events wait for the peer to acknowledge the answer
  // before they go back to the spool.
  std::chrono::milliseconds ack_timeout{30'000};
};

class LinkServer : public std::enable_shared_from_this<LinkServer> {
 public:
  // The endpoint and the dispatcher must outlive the server's coroutines.
  LinkServer(boost::asio::any_io_executor ex, devlink::p2p::Endpoint& endpoint, Dispatcher& dispatcher,
             ServerLimits limits = {})
      : ex_(std::move(ex)), endpoint_(endpoint), dispatcher_(dispatcher), limits_(limits) {}

  // Accepts until the endpoint closes (or the awaiting coroutine is cancelled).
  devlink::Awaitable<void> accept_loop();

 private:
  devlink::Awaitable<void> serve_connection(devlink::p2p::Connection conn);
  devlink::Awaitable<void> serve_stream(devlink::p2p::Connection conn, devlink::p2p::BiStream stream);
  devlink::Awaitable<void> await_peer_finish(devlink::p2p::RecvStream& recv);
  // Awaited directly by serve_stream, which owns the arguments.
  devlink::Awaitable<void> serve_follow(const devlink::p2p::Connection& conn, devlink::p2p::BiStream& stream,
                                        devlink::proto::DigestFollow& request);

  boost::asio::any_io_executor ex_;
  devlink::p2p::Endpoint& endpoint_;
  Dispatcher& dispatcher_;
  ServerLimits limits_;
};

}  // namespace kiv_host
