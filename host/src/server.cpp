#include "server.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "blocking.hpp"
#include "devlink/proto/frame.hpp"
#include "devlink/proto/json.hpp"
#include "devlink/utf8.hpp"
#include "log.hpp"
#include "pipe_lines.hpp"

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

// The JSON reader quotes what it had read when it failed, and names unknown
// values between backquotes; either may hold the request's token. Logs keep
// the part before the quotation, each backquoted value cut to a few bytes,
// and the whole bounded.
std::string loggable_decode_error(std::string message) {
  constexpr std::size_t kMaxQuoted = 12;
  constexpr std::size_t kMaxMessage = 200;
  if (const auto cut = message.find("; last read:"); cut != std::string::npos) message.resize(cut);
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

// Writes one response frame and finishes the stream in the same operation. A
// response too large for a frame is replaced by an Error (nothing of it was
// sent). False when the stream could not be written to the end.
devlink::Awaitable<bool> respond(p2p::SendStream& send, const proto::Response& response,
                                 const std::string& peer) {
  devlink::IoResult written = co_await proto::write_frame(send, response, true);
  if (!written && written.error().kind == IoErrorKind::InvalidData) {
    log_warn(peer + ": response too large for a frame, sent an error instead");
    const proto::Response too_large = proto::Error{"response too large"};
    written = co_await proto::write_frame(send, too_large, true);
  }
  if (!written) {
    log_info(peer + ": could not answer: " + written.error().text);
    co_return false;
  }
  co_return true;
}

// The application close code of a connection refused for the connection limit.
constexpr std::uint64_t kTooManyConnectionsCode = 1;
// The code that stops the sending half of a peer whose request was refused
// for its size, so it can tell the refusal from an orderly end of reading
// (which stops with code 0).
constexpr std::uint64_t kRequestTooLargeCode = 2;

// A drain's events leave the spool only once the peer's QUIC stack has
// acknowledged the whole answer. An answer that did not go out, a stream or
// connection that fails first, or no acknowledgement within `limit` puts them
// back for the next drain (the phone tells a repeated event by its msg_id).
// `send` and `lease` belong to the awaiting caller; `pool` runs the delete.
devlink::Awaitable<void> settle_drain(p2p::SendStream& send, SpoolLease& lease, bool answered,
                                      std::chrono::milliseconds limit, asio::thread_pool& pool,
                                      const std::string& peer) {
  std::string failure = "the answer did not go out";
  if (answered) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto acked =
        co_await (send.acknowledged() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (acked.index() == 0 && std::get<0>(acked)) {
      auto job = [l = std::move(lease)]() mutable { return l.commit(); };
      const auto committed = co_await offload(pool, std::move(job));
      if (!committed) {
        log_error("spool-drain: delivered events stay spooled and go out again: " +
                  committed.error());
      }
      co_return;
    }
    failure = acked.index() == 1
                  ? "no acknowledgement within " + std::to_string(limit.count()) + " ms"
                  : std::get<0>(acked).error().text;
  }
  lease.release();
  log_info(peer + ": drained events go back to the spool: " + failure);
}

enum class PumpEnd { ChildDone, TooLong, PeerGone };

// The helpers below take references: their caller awaits them directly and
// owns what they refer to.
//
// Forwards each line of the follow child's output as one DigestDelta frame.
// Ends with the child's output, or when a frame cannot be sent; in both cases
// the child is killed with what it started, so its other pipe ends too.
devlink::Awaitable<PumpEnd> pump_deltas(const std::shared_ptr<PipeLines>& out,
                                        p2p::SendStream& send, Child& child, std::size_t& sent) {
  PumpEnd end = PumpEnd::ChildDone;
  for (;;) {
    LineRead r = co_await out->next();
    if (r.status == LineStatus::End) break;
    if (r.status == LineStatus::TooLong) {
      end = PumpEnd::TooLong;
      break;
    }
    if (r.line.empty()) continue;
    const proto::Response delta = proto::DigestDelta{devlink::utf8::to_valid_lossy(r.line)};
    devlink::IoResult w = co_await proto::write_frame(send, delta);
    if (!w) {
      end = w.error().kind == IoErrorKind::InvalidData ? PumpEnd::TooLong : PumpEnd::PeerGone;
      break;
    }
    ++sent;
  }
  child.kill();  // the child is not reaped before this coroutine ends
  co_return end;
}

// Who ended a follow from the follower's side of the stream.
enum class FollowerEnd {
  Peer,  // the follower went: reset its half, closed or lost the connection
  Host,  // this host closed the connection (it is stopping)
};

// Completes when the follower is gone: its half of the stream fails (reset,
// connection lost), or it sends anything after its request. A clean end of
// its half alone does not end the follow; the connection's end then does.
// Yields who ended it, by the connection's close when it has ended: one
// this host closed fails the read too.
devlink::Awaitable<FollowerEnd> watch_follower(p2p::RecvStream& recv, const p2p::Connection& conn) {
  std::array<std::uint8_t, 1> byte{};
  devlink::IoResult r = co_await recv.read_exact(byte);
  p2p::P2pResult<p2p::CloseInfo> closed = p2p::CloseInfo{};
  if (!r && r.error().kind == IoErrorKind::UnexpectedEof && r.error().transferred == 0) {
    closed = co_await conn.closed();
  } else {
    // A failure the connection's end caused comes once that end is known;
    // a stream reset leaves the connection open, and the wait runs out.
    asio::steady_timer moment(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    auto raced = co_await (conn.closed() || moment.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() == 0) closed = std::move(std::get<0>(raced));
  }
  const bool by_host = closed && closed->origin == p2p::CloseInfo::Origin::Local;
  co_return by_host ? FollowerEnd::Host : FollowerEnd::Peer;
}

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
    co_await respond(stream.send, late, peer);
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
      co_await respond(stream.send, over, peer);
      co_return;
    }
    log_warn(peer + ": bad request frame: " + e.text);
    const proto::Response bad_frame = proto::Error{e.text};
    co_await respond(stream.send, bad_frame, peer);
    co_return;
  }
  auto request = proto::decode_request(*payload);
  std::string().swap(*payload);  // its bytes go back to the connection's budget
  held.release();
  if (!request) {
    std::string message = std::move(request).error().message;
    log_warn(peer + ": undecodable request: " + loggable_decode_error(message));
    const proto::Response undecodable = proto::Error{std::move(message)};
    co_await respond(stream.send, undecodable, peer);
    co_return;
  }
  if (auto* follow = std::get_if<proto::DigestFollow>(&*request)) {
    co_await serve_follow(conn, peer, stream, *follow, budget);
    co_return;
  }
  const proto::Request req = std::move(request).value();
  Answer answer = co_await dispatcher_.handle(req);
  const bool answered = co_await respond(stream.send, answer.response, peer);
  if (answer.lease.active()) {
    co_await settle_drain(stream.send, answer.lease, answered, limits_.ack_timeout,
                          dispatcher_.pool(), peer);
  }
}

devlink::Awaitable<void> LinkServer::serve_follow(const p2p::Connection& conn,
                                                  const std::string& peer, p2p::BiStream& stream,
                                                  proto::DigestFollow& request,
                                                  const std::shared_ptr<ConnectionBudget>& budget) {
  const std::string presented = std::move(request.token);
  const auto token = co_await dispatcher_.authorize(presented);
  if (!token) {
    const proto::Response refused = proto::Error{std::string(kUnauthorized)};
    co_await respond(stream.send, refused, peer);
    co_return;
  }
  const FollowSlot slot(budget);
  if (!slot) {
    log_warn(peer + ": follow refused, " + std::to_string(limits_.max_follows) + " already open");
    const proto::Response refused =
        proto::Error{"digest-follow: too many follows on this connection (limit " +
                     std::to_string(limits_.max_follows) + ")"};
    co_await respond(stream.send, refused, peer);
    co_return;
  }
  auto args = kiv_args::digest_follow(request.endpoint);
  if (auto unfit = KivProgram::unpassable(args)) {
    const proto::Response refused = proto::Error{"digest-follow: " + *unfit};
    co_await respond(stream.send, refused, peer);
    co_return;
  }
  // A fork can take a while on a loaded machine: it runs on the pool, never
  // on the thread that answers pings.
  auto start = [options = dispatcher_.kiv().long_running(std::move(args))] {
    return launch(options);
  };
  auto started = co_await offload(dispatcher_.pool(), std::move(start));
  if (!started) {
    log_error("digest-follow: " + started.error());
    const proto::Response failed =
        proto::Error{"digest-follow: cannot start the controlled program"};
    co_await respond(stream.send, failed, peer);
    co_return;
  }
  Child child = std::move(started).value();
  log_info(peer + ": following \"" + request.endpoint + "\" (pid " + std::to_string(child.pid()) +
           ")");
  auto out = std::make_shared<PipeLines>(ex_, std::move(child.out), proto::MAX_FRAME_LEN);
  auto err = std::make_shared<PipeLines>(ex_, std::move(child.err), 64 * 1024);
  auto last = std::make_shared<std::string>();
  std::size_t sent = 0;

  std::string name = "digest-follow";
  auto ended = co_await ((pump_deltas(out, stream.send, child, sent) &&
                          forward_child_stderr(err, std::move(name), last)) ||
                         watch_follower(stream.recv, conn));

  // Whichever side ended it, the child goes now, and is reaped off this thread.
  child.kill();
  auto reap = [c = std::move(child)]() mutable { return c.wait(); };
  const ExitStatus status = co_await offload(dispatcher_.pool(), std::move(reap));
  if (ended.index() == 1) {
    const bool by_host = std::get<1>(ended) == FollowerEnd::Host;
    log_info(peer + ": follow of \"" + request.endpoint + "\" ended by " +
             (by_host ? "the host (its link closed)" : "the peer") + " after " +
             std::to_string(sent) + " delta(s)");
    co_return;
  }
  switch (std::get<0>(ended)) {
    case PumpEnd::PeerGone:
      log_info(peer + ": follow of \"" + request.endpoint + "\" ended: the peer stopped reading");
      co_return;
    case PumpEnd::TooLong: {
      log_warn(peer + ": follow of \"" + request.endpoint + "\": a delta too large for a frame");
      const proto::Response too_large = proto::Error{"digest-follow: delta too large"};
      co_await respond(stream.send, too_large, peer);
      co_return;
    }
    case PumpEnd::ChildDone:
      break;
  }
  if (sent == 0 && !status.success()) {
    const std::string reason = last->empty() ? status.text() : *last;
    const proto::Response failed = proto::Error{"digest-follow: " + reason};
    co_await respond(stream.send, failed, peer);
    co_return;
  }
  // The controlled program ended the follow: the stream ends cleanly.
  (void)co_await stream.send.finish();
  log_info(peer + ": follow of \"" + request.endpoint + "\" ended by the controlled program (" +
           status.text() + ")");
}

}  // namespace kiv_host
