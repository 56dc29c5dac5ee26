#pragma once
// The served side of the device link, transport only: accepts connections on
// the host's endpoint within the connection limit, reads each bidirectional
// stream's request frame within the time and byte limits, decodes it and
// hands it with the stream's response writer to the request handler. Each
// stream runs on a coroutine of its own so a slow or broken one never holds
// up the others.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "devlink/byte_stream.hpp"
#include "devlink/p2p/connection.hpp"
#include "devlink/p2p/endpoint.hpp"
#include "devlink/proto/request.hpp"
#include "link/connection_budget.hpp"
#include "link/request_deadline.hpp"
#include "link/response_writer.hpp"
#include "link/server_limits.hpp"

namespace kiv_host {

// Answers one decoded request on its stream through `writer`, which lives
// until the returned coroutine ends.
using RequestHandler = std::function<devlink::Awaitable<void>(devlink::proto::Request request,
                                                              ResponseWriter& writer)>;

class LinkServer : public std::enable_shared_from_this<LinkServer> {
 public:
  // The endpoint, and whatever the handler refers to, must outlive the
  // server's coroutines.
  LinkServer(boost::asio::any_io_executor ex, devlink::p2p::Endpoint& endpoint,
             RequestHandler handler, ServerLimits limits = {})
      : ex_(std::move(ex)), endpoint_(endpoint), handler_(std::move(handler)), limits_(limits) {}

  // Accepts until the endpoint closes (or the awaiting coroutine is cancelled).
  devlink::Awaitable<void> accept_loop();

 private:
  devlink::Awaitable<void> serve_connection(devlink::p2p::Connection conn);
  // `peer` is the connection's label for logs, made once per connection.
  devlink::Awaitable<void> serve_stream(devlink::p2p::Connection conn,
                                        devlink::p2p::BiStream stream,
                                        std::shared_ptr<ConnectionBudget> budget,
                                        std::shared_ptr<const std::string> peer,
                                        std::shared_ptr<RequestDeadline> deadline);

  boost::asio::any_io_executor ex_;
  devlink::p2p::Endpoint& endpoint_;
  RequestHandler handler_;
  ServerLimits limits_;
  std::size_t connections_ = 0;  // served now; the I/O thread's alone
};

}  // namespace kiv_host
