#include "link/link_server.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "devlink/proto/frame.hpp"
#include "devlink/proto/json.hpp"
#include "link/request_deadline.hpp"
#include "link/stream_response_writer.hpp"
#include "support/log.hpp"

namespace kiv_host {

namespace asio = boost::asio;
namespace p2p = devlink::p2p;
namespace proto = devlink::proto;
using devlink::IoErrorKind;

namespace {

// Who is at the other end, for log lines: the start of its identifier and its address.
std::string peer_label(const p2p::Connection& conn) {
  return conn.peer_id().to_string().substr(0, 12) + "@" +
         p2p::format_socket_address(conn.remote_address());
}

// The application close code of a connection refused for the connection limit.
constexpr std::uint64_t kTooManyConnectionsCode = 1;
// The code that stops the sending half of a peer whose request was refused
// for its size, so it can tell the refusal from an orderly end of reading
// (which stops with code 0).
constexpr std::uint64_t kRequestTooLargeCode = 2;

}  // namespace

devlink::Awaitable<void> LinkServer::accept_loop() {
  // Each turn waits for a connection; the loop ends with the endpoint.
  for (int consecutive_failures = 0; consecutive_failures < 100;) {
    auto conn = co_await endpoint_.accept();
    if (!conn) {
      if (conn.error().is(p2p::errc::endpoint_closed) ||
          conn.error().is(p2p::errc::operation_cancelled)) {
        co_return;
      }
      log_warn("accept: " + conn.error().text);
      ++consecutive_failures;
      continue;
    }
    consecutive_failures = 0;
    if (connections_ >= limits_.max_connections) {
      log_warn(peer_label(*conn) + ": refused, already serving " + std::to_string(connections_) +
               " connections");
      conn->close(kTooManyConnectionsCode,
                  "too many connections (limit " + std::to_string(limits_.max_connections) + ")");
      continue;
    }
    asio::co_spawn(
        ex_,
        [self = shared_from_this(), c = std::move(conn).value()] {
          return self->serve_connection(c);
        },
        [](std::exception_ptr e) {
          if (e) log_error("a connection's coroutine ended by an internal error");
        });
  }
  log_error("accept keeps failing; no longer accepting connections");
}

devlink::Awaitable<void> LinkServer::serve_connection(p2p::Connection conn) {
  const auto label = std::make_shared<const std::string>(peer_label(conn));
  const std::string& peer = *label;
  log_info(peer + ": connected");
  // Counted from here until the connection ends (its streams end with it).
  ++connections_;
  struct Uncount {
    std::size_t& n;
    ~Uncount() { --n; }
  } uncount{connections_};
  auto budget = std::make_shared<ConnectionBudget>(
      ConnectionBudget{limits_.max_request_bytes, limits_.max_follows});
  // Each turn waits for a stream; the loop ends with the connection.
  for (;;) {
    auto stream = co_await conn.accept_bi();
    if (!stream) {
      log_info(peer + ": " + stream.error().text);
      co_return;
    }
    auto deadline = std::make_shared<RequestDeadline>();
    asio::co_spawn(
        ex_,
        [self = shared_from_this(), conn, s = std::move(stream).value(), budget, label,
         deadline]() mutable {
          return self->serve_stream(conn, std::move(s), budget, label, deadline);
        },
        asio::bind_cancellation_slot(deadline->signal.slot(), [deadline](std::exception_ptr e) {
          if (e) log_error("a stream's coroutine ended by an internal error");
        }));
  }
}

devlink::Awaitable<void> LinkServer::serve_stream(p2p::Connection conn, p2p::BiStream stream,
                                                  std::shared_ptr<ConnectionBudget> budget,
                                                  std::shared_ptr<const std::string> label,
                                                  std::shared_ptr<RequestDeadline> deadline) {
  const std::string& peer = *label;
  StreamResponseWriter writer(conn, stream, budget, peer, limits_.ack_timeout);
  // The deadline cancels a read in progress; the reader answers what follows.
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer limit(ex_, limits_.request_timeout);
  RequestDeadline::arm(limit, deadline);
  // The payload grows as its bytes arrive, drawing on the connection's budget.
  RequestBytes held(budget);
  auto grant = [&held](std::size_t n) { return held.grow(n); };
  DeadlineReader reader{stream.recv, *deadline};
  auto payload = co_await proto::read_payload(reader, grant);
  deadline->reading = false;
  limit.cancel();
  if (deadline->passed) {
    // What follows (the answer, the request's handling) runs uncancelled.
    co_await asio::this_coro::reset_cancellation_state();
  }
  co_await asio::this_coro::throw_if_cancelled(true);
  if (!payload && deadline->passed) {
    log_warn(peer + ": no whole request within the time limit");
    const proto::Response late = proto::Error{
        "no request within " + std::to_string(limits_.request_timeout.count() / 1000) + " s"};
    co_await writer.respond(late);
    co_return;
  }
  if (!payload) {
    const devlink::IoError& e = payload.error();
    if (e.kind == IoErrorKind::Other) {
      log_info(peer +
               ": request stream failed: " + e.text);  // reset or connection lost: nobody to answer
      co_return;
    }
    // Refused for its size (the frame's or the connection's limit): the rest
    // is unwanted, and the stop says why.
    if (e.kind == IoErrorKind::InvalidData) stream.recv.stop(kRequestTooLargeCode);
    if (held.refused()) {
      log_warn(peer + ": bad request frame: over the connection's request byte limit");
      const proto::Response over =
          proto::Error{"too many request bytes pending on this connection (limit " +
                       std::to_string(limits_.max_request_bytes) + " bytes)"};
      co_await writer.respond(over);
      co_return;
    }
    log_warn(peer + ": bad request frame: " + e.text);
    const proto::Response bad_frame = proto::Error{e.text};
    co_await writer.respond(bad_frame);
    co_return;
  }
  auto request = proto::decode_request(*payload);
  std::string().swap(*payload);  // its bytes go back to the connection's budget
  held.release();
  if (!request) {
    // The peer's input (its token, maybe) stays out of the log, or is cut short.
    log_warn(peer + ": undecodable request: " + proto::loggable(request.error()));
    const proto::Response undecodable = proto::Error{std::move(request).error().message};
    co_await writer.respond(undecodable);
    co_return;
  }
  co_await handler_(std::move(request).value(), writer);
}

}  // namespace kiv_host
