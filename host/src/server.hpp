#pragma once
// The served side of the device link: accepts connections on the host's
// endpoint and answers every bidirectional stream as one request (or, for
// digest-follow, as a stream of deltas), each stream on a coroutine of its
// own so a slow or broken one never holds up the others.

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "connection_budget.hpp"
#include "devlink/byte_stream.hpp"
#include "devlink/p2p/connection.hpp"
#include "devlink/p2p/endpoint.hpp"
#include "dispatcher.hpp"
#include "server_limits.hpp"

namespace kiv_host {

inline constexpr std::string_view kLinkAlpn = "kiv-mobile/link/0";

class LinkServer : public std::enable_shared_from_this<LinkServer> {
 public:
  // The endpoint and the dispatcher must outlive the server's coroutines.
  LinkServer(boost::asio::any_io_executor ex, devlink::p2p::Endpoint& endpoint,
             Dispatcher& dispatcher, ServerLimits limits = {})
      : ex_(std::move(ex)), endpoint_(endpoint), dispatcher_(dispatcher), limits_(limits) {}

  // Accepts until the endpoint closes (or the awaiting coroutine is cancelled).
  devlink::Awaitable<void> accept_loop();

 private:
  devlink::Awaitable<void> serve_connection(devlink::p2p::Connection conn);
  // `peer` is the connection's label for logs, made once per connection.
  devlink::Awaitable<void> serve_stream(devlink::p2p::Connection conn,
                                        devlink::p2p::BiStream stream,
                                        std::shared_ptr<ConnectionBudget> budget,
                                        std::shared_ptr<const std::string> peer);
  // Awaited directly by serve_stream, which owns the arguments.
  devlink::Awaitable<void> serve_follow(const devlink::p2p::Connection& conn,
                                        const std::string& peer, devlink::p2p::BiStream& stream,
                                        devlink::proto::DigestFollow& request,
                                        const std::shared_ptr<ConnectionBudget>& budget);

  boost::asio::any_io_executor ex_;
  devlink::p2p::Endpoint& endpoint_;
  Dispatcher& dispatcher_;
  ServerLimits limits_;
  std::size_t connections_ = 0;  // served now; the I/O thread's alone
};

}  // namespace kiv_host
