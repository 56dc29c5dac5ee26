#include "link/link_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "devlink/proto/frame.hpp"
#include "devlink/proto/json.hpp"
#include "link/stream_response_writer.hpp"
#include "support/log.hpp"

namespace kiv_host {

namespace asio = boost::asio;
namespace p2p = devlink::p2p;
namespace proto = devlink::proto;
using namespace asio::experimental::awaitable_operators;
using devlink::IoErrorKind;

namespace {

// Who is at the other end, for log lines: the start of its identifier and its address.
std::string peer_label(const p2p::Connection& conn) {
  return conn.peer_id().to_string().substr(0, 12) + "@" +
         p2p::format_socket_address(conn.remote_address());
}

// The JSON reader quotes what it had read when it failed, and the decoder
// names unknown values between backquotes; either may hold the request's
// token. Logs keep the reader's message without the input it quotes, each
// backquoted value cut to a few bytes, and the whole bounded.
std::string loggable_decode_error(const proto::DecodeError& error) {
  constexpr std::size_t kMaxQuoted = 12;
  constexpr std::size_t kMaxMessage = 200;
  const std::string& message =
      error.not_json ? error.not_json->message_without_input : error.message;
  std::string out;
  bool quoted = false;
  std::size_t inside = 0;
  for (const char c : message) {
    if (c == '`') {
      if (quoted && inside > kMaxQuoted) out.append("...");
      quoted = !quoted;
      inside = 0;
      out.push_back(c);
    } else if (!quoted || ++inside <= kMaxQuoted) {
      out.push_back(c);
    }
    if (out.size() >= kMaxMessage) {
      out.append("...");
      break;
    }
  }
  return out;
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
    asio::co_spawn(
        ex_,
        [self = shared_from_this(), conn, s = std::move(stream).value(), budget, label]() mutable {
          return self->serve_stream(conn, std::move(s), budget, label);
        },
        [](std::exception_ptr e) {
          if (e) log_error("a stream's coroutine ended by an internal error");
        });
  }
}

devlink::Awaitable<void> LinkServer::serve_stream(p2p::Connection conn, p2p::BiStream stream,
                                                  std::shared_ptr<ConnectionBudget> budget,
                                                  std::shared_ptr<const std::string> label) {
  const std::string& peer = *label;
  StreamResponseWriter writer(conn, stream, budget, peer, limits_.ack_timeout);
  asio::steady_timer limit(ex_, limits_.request_timeout);
  // The payload grows as its bytes arrive, drawing on the connection's budget.
  RequestBytes held(budget);
  auto grant = [&held](std::size_t n) { return held.grow(n); };
  auto raced = co_await (proto::read_payload(stream.recv, grant) ||
                         limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (raced.index() == 1) {
    log_warn(peer + ": no whole request within the time limit");
    const proto::Response late = proto::Error{
        "no request within " + std::to_string(limits_.request_timeout.count() / 1000) + " s"};
    co_await writer.respond(late);
    co_return;
  }
  auto payload = std::get<0>(std::move(raced));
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
    log_warn(peer + ": undecodable request: " + loggable_decode_error(request.error()));
    const proto::Response undecodable = proto::Error{std::move(request).error().message};
    co_await writer.respond(undecodable);
    co_return;
  }
  co_await handler_(std::move(request).value(), writer);
}

}  // namespace kiv_host
