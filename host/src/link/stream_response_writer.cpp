#include "link/stream_response_writer.hpp"

#include <array>
#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "devlink/proto/frame.hpp"
#include "support/log.hpp"

namespace kiv_host {

namespace asio = boost::asio;
namespace p2p = devlink::p2p;
namespace proto = devlink::proto;
using namespace asio::experimental::awaitable_operators;
using devlink::IoErrorKind;

devlink::Awaitable<bool> StreamResponseWriter::respond(const proto::Response& response) {
  devlink::IoResult written = co_await proto::write_frame(stream_.send, response, true);
  if (!written && written.error().kind == IoErrorKind::InvalidData) {
    log_warn(peer_ + ": response too large for a frame, sent an error instead");
    const proto::Response too_large = proto::Error{"response too large"};
    written = co_await proto::write_frame(stream_.send, too_large, true);
  }
  if (!written) {
    log_info(peer_ + ": could not answer: " + written.error().text);
    co_return false;
  }
  co_return true;
}

devlink::Awaitable<devlink::IoResult> StreamResponseWriter::write(const proto::Response& response) {
  co_return co_await proto::write_frame(stream_.send, response);
}

devlink::Awaitable<void> StreamResponseWriter::finish() {
  (void)co_await stream_.send.finish();
}

devlink::Awaitable<std::optional<std::string>> StreamResponseWriter::delivered() {
  asio::steady_timer timer(co_await asio::this_coro::executor, ack_timeout_);
  auto acked = co_await (stream_.send.acknowledged() ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (acked.index() == 0 && std::get<0>(acked)) co_return std::nullopt;
  co_return acked.index() == 1
      ? "no acknowledgement within " + std::to_string(ack_timeout_.count()) + " ms"
      : std::get<0>(acked).error().text;
}

// A clean end of the follower's half alone does not end the follow; the
// connection's end then does. Who ended it is read from the connection's
// close when it has ended: one this host closed fails the read too.
devlink::Awaitable<FollowerEnd> StreamResponseWriter::follower_gone() {
  std::array<std::uint8_t, 1> byte{};
  devlink::IoResult r = co_await stream_.recv.read_exact(byte);
  p2p::P2pResult<p2p::CloseInfo> closed = p2p::CloseInfo{};
  if (!r && r.error().kind == IoErrorKind::UnexpectedEof && r.error().transferred == 0) {
    closed = co_await conn_.closed();
  } else {
    // A failure the connection's end caused comes once that end is known;
    // a stream reset leaves the connection open, and the wait runs out.
    asio::steady_timer moment(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    auto raced =
        co_await (conn_.closed() || moment.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() == 0) closed = std::move(std::get<0>(raced));
  }
  const bool by_host = closed && closed->origin == p2p::CloseInfo::Origin::Local;
  co_return by_host ? FollowerEnd::Host : FollowerEnd::Peer;
}

}  // namespace kiv_host
