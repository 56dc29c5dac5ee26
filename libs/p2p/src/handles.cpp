// The public connection and stream handles. They run on the endpoint's
// executor, so each operation asks the state machine directly: a ready
// result returns at once; otherwise the caller waits in the stream's slot or
// a queued waiter (op.hpp).

#include "conn_lease.hpp"
#include "devlink/p2p/connection.hpp"
#include "endpoint_core.hpp"

namespace devlink::p2p {

using detail::assert_owner;
using detail::ConnState;
using detail::OpPtr;
using detail::StreamResult;
using detail::StreamState;

namespace {

// A stream the connection has at once (`ready`), else the one its queue
// (`wait`) hands out once there is one: opening and accepting differ only in
// these two.
Awaitable<StreamResult> stream_of(std::shared_ptr<ConnState> conn,
                                  std::optional<StreamResult> (ConnState::*ready)(),
                                  void (ConnState::*wait)(OpPtr<StreamResult>)) {
  // The calls below go straight into the connection's state without a lock, so the caller must
  // already be on its executor.
  assert_owner(conn->executor());
  std::optional<StreamResult> s = ((*conn).*ready)();
  if (s) co_return std::move(*s);
  // The awaitable is made apart from the co_await (GCC 12 destroys
  // temporaries of a co_await expression twice).
  auto start = [conn, wait](OpPtr<StreamResult> op) { ((*conn).*wait)(std::move(op)); };
  auto waiting = detail::wait_queued<StreamResult>(conn->wakes(), std::move(start));
  co_return co_await std::move(waiting);
}

// Makes a close reason, which may hold arbitrary bytes, printable on one line: quotes and
// backslashes get a backslash, bytes outside 0x20 to 0x7e become \x and two digits. The bytes a,
// quote, newline come out as "a\"\x0a".
std::string quote_bytes(std::string_view bytes) {
  std::string out(1, '"');
  // Unsigned matters: as a negative char, 0xff would be widened by %02x to ffffffff instead of ff.
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

IoResult no_stream() {
  return detail::io_fail(errc::stream_not_open);
}

}  // namespace

// Lost is handled first because it has no closing side or code to show, only a reason, printed
// unquoted. An application close by the peer with code 7 and reason bye reads: connection closed
// by peer: code 7 "bye". An empty reason still shows as "" there, but is left out for a transport
// code.
std::string CloseInfo::text() const {
  std::string out;
  if (origin == Origin::Lost) {
    out = "connection lost: ";
    out += reason;
    return out;
  }
  out = origin == Origin::Peer ? "connection closed by peer: " : "connection closed locally: ";
  if (application) {
    out += "code ";
    out += std::to_string(code);
    out += ' ';
    out += quote_bytes(reason);
  } else {
    out += detail::describe_transport_code(code);
    if (!reason.empty()) {
      out += ' ';
      out += quote_bytes(reason);
    }
  }
  return out;
}

// ---------------------------------------------------------------- Connection

Awaitable<P2pResult<BiStream>> Connection::open_bi() const {
  // A copy in the coroutine's frame: the handle may be moved from or destroyed while this waits,
  // and the lease must keep the connection until the halves are made.
  auto lease = lease_;
  if (!lease) co_return fail(p2p_error(errc::no_connection));
  auto opening = stream_of(lease->conn, &ConnState::open_bi_now, &ConnState::open_bi);
  StreamResult s = co_await std::move(opening);
  if (!s) co_return fail(std::move(s).error());
  // Both halves refer to the same StreamState and each holds the lease, so either can outlive the
  // other and the Connection handle.
  co_return BiStream{SendStream(*s, lease), RecvStream(*s, lease)};
}

Awaitable<P2pResult<BiStream>> Connection::accept_bi() const {
  auto lease = lease_;
  if (!lease) co_return fail(p2p_error(errc::no_connection));
  auto accepting = stream_of(lease->conn, &ConnState::accept_bi_now, &ConnState::accept_bi);
  StreamResult s = co_await std::move(accepting);
  if (!s) co_return fail(std::move(s).error());
  co_return BiStream{SendStream(*s, lease), RecvStream(*s, lease)};
}

void Connection::close(std::uint64_t code, std::string_view reason) const {
  if (!lease_) return;
  assert_owner(lease_->conn->executor());
  lease_->conn->close_app(code, reason);
}

Awaitable<P2pResult<CloseInfo>> Connection::closed() const {
  auto lease = lease_;
  if (!lease) co_return fail(p2p_error(errc::no_connection));
  auto& conn = *lease->conn;
  assert_owner(conn.executor());
  // A connection that has already closed answers here; queueing first would wait for an event that
  // is past.
  if (auto info = conn.closed_now()) co_return std::move(*info);
  // Captures the shared pointer, not the reference `conn`, so the callback does not depend on this
  // frame.
  auto start = [c = lease->conn](OpPtr<P2pResult<CloseInfo>> op) { c->closed(std::move(op)); };
  auto waiting = detail::wait_queued<P2pResult<CloseInfo>>(conn.wakes(), std::move(start));
  co_return co_await std::move(waiting);
}

// Needs a handle that holds a connection, since the lease is dereferenced unchecked, as in alpn()
// and remote_address(). The reference must not be kept beyond the connection.
const EndpointId& Connection::peer_id() const {
  return lease_->conn->peer_id();
}
const std::string& Connection::alpn() const {
  return lease_->conn->alpn();
}
SocketAddress Connection::remote_address() const {
  return lease_->conn->remote();
}

// ---------------------------------------------------------------- SendStream

SendStream& SendStream::operator=(SendStream&& other) noexcept {
  // Without this test, assigning a stream to itself would release the very stream it should keep.
  // Otherwise the old stream is released first, so it is dropped like a destroyed one.
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    lease_ = std::move(other.lease_);
  }
  return *this;
}

SendStream::~SendStream() {
  release();
}

void SendStream::release() {
  if (!state_) return;
  // The lease travels along, so a connection whose last handle this was is
  // closed only after the stream's reset is queued. Posted when dropped off
  // the endpoint's thread (its context being destroyed, say).
  auto conn = lease_->conn;
  // `conn` is copied beforehand because the capture moves lease_ away. Moving state_ empties the
  // handle, so a second release() returns at once.
  detail::run_or_post(conn->executor(), [conn, s = std::move(state_), lease = std::move(lease_)] {
    conn->drop_send(s);
  });
}

std::int64_t SendStream::id() const {
  // QUIC stream ids are never negative, so -1 can only mean an empty handle.
  return state_ ? state_->id : -1;
}

Awaitable<IoResult> SendStream::write(std::span<const std::uint8_t> bytes, bool fin) {
  if (!state_) co_return no_stream();
  auto& conn = *lease_->conn;
  assert_owner(conn.executor());
  // A value means the write is settled, well or badly; an empty optional means it goes on, and the
  // result arrives through the writer slot. The caller's bytes must stay valid until the awaitable
  // completes.
  if (auto done = conn.write(*state_, bytes, fin)) co_return std::move(*done);
  auto writing = state_->writer.wait(conn.wakes(), state_);
  co_return co_await std::move(writing);
}

Awaitable<IoResult> SendStream::finish() {
  if (!state_) co_return no_stream();
  auto& conn = *lease_->conn;
  assert_owner(conn.executor());
  // Never waits for the peer: the connection's answer is returned at once. Await acknowledged()
  // for that.
  co_return conn.finish(*state_);
}

Awaitable<IoResult> SendStream::acknowledged() {
  if (!state_) co_return no_stream();
  auto& conn = *lease_->conn;
  assert_owner(conn.executor());
  if (auto done = conn.acknowledged(*state_)) co_return std::move(*done);
  // Waits in a slot of its own, apart from the writer's.
  auto waiting = state_->ack_waiter.wait(conn.wakes(), state_);
  co_return co_await std::move(waiting);
}

// ---------------------------------------------------------------- RecvStream

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    lease_ = std::move(other.lease_);
  }
  return *this;
}

RecvStream::~RecvStream() {
  release();
}

void RecvStream::release() {
  // Dropping the handle is a stop() with a fixed code, and does nothing if the stream was already
  // stopped or moved away.
  stop(kStopOnDrop);
}

// Gives up the stream as well as stopping it: afterwards id() is -1 and read_exact() fails with
// stream_not_open. An explicit code therefore stands, as the destructor's later stop() finds
// state_ empty.
void RecvStream::stop(std::uint64_t code) {
  if (!state_) return;
  auto conn = lease_->conn;
  detail::run_or_post(conn->executor(), [conn, code, s = std::move(state_),
                                         lease = std::move(lease_)] { conn->drop_recv(s, code); });
}

std::int64_t RecvStream::id() const {
  return state_ ? state_->id : -1;
}

Awaitable<IoResult> RecvStream::read_exact(std::span<std::uint8_t> buffer) {
  if (!state_) co_return no_stream();
  auto& conn = *lease_->conn;
  assert_owner(conn.executor());
  if (auto done = conn.read(*state_, buffer)) co_return std::move(*done);
  // The connection may fill `buffer` after this call has suspended, so its memory must outlast the
  // wait.
  auto reading = state_->reader.wait(conn.wakes(), state_);
  co_return co_await std::move(reading);
}

}  // namespace devlink::p2p
