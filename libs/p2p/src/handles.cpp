// The public connection and stream handles: each operation hops to the
// endpoint's strand through start_op().

#include <boost/asio/post.hpp>

#include "core.hpp"
#include "devlink/p2p/connection.hpp"

namespace devlink::p2p {

using detail::OpPtr;
using detail::StreamResult;
using detail::StreamState;

namespace {

std::string quote_bytes(std::string_view bytes) {
  std::string out(1, '"');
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
  auto lease = lease_;
  if (!lease) co_return fail(p2p_error(errc::no_connection));
  auto start = [conn = lease->conn](OpPtr<StreamResult> op) { conn->open_bi(std::move(op)); };
  auto opening = detail::start_op<StreamResult>(lease->conn->strand(), std::move(start));
  StreamResult s = co_await std::move(opening);
  if (!s) co_return fail(std::move(s).error());
  co_return BiStream{SendStream(*s, lease), RecvStream(*s, lease)};
}

Awaitable<P2pResult<BiStream>> Connection::accept_bi() const {
  auto lease = lease_;
  if (!lease) co_return fail(p2p_error(errc::no_connection));
  auto start = [conn = lease->conn](OpPtr<StreamResult> op) { conn->accept_bi(std::move(op)); };
  auto accepting = detail::start_op<StreamResult>(lease->conn->strand(), std::move(start));
  StreamResult s = co_await std::move(accepting);
  if (!s) co_return fail(std::move(s).error());
  co_return BiStream{SendStream(*s, lease), RecvStream(*s, lease)};
}

void Connection::close(std::uint64_t code, std::string_view reason) const {
  if (!lease_) return;
  boost::asio::post(lease_->conn->strand(), [conn = lease_->conn, code, r = std::string(reason)] {
    conn->close_app(code, r);
  });
}

Awaitable<P2pResult<CloseInfo>> Connection::closed() const {
  auto lease = lease_;
  if (!lease) co_return fail(p2p_error(errc::no_connection));
  auto start = [conn = lease->conn](OpPtr<P2pResult<CloseInfo>> op) {
    conn->closed(std::move(op));
  };
  auto waiting = detail::start_op<P2pResult<CloseInfo>>(lease->conn->strand(), std::move(start));
  co_return co_await std::move(waiting);
}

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
  // closed only after the stream's reset is queued.
  auto conn = lease_->conn;
  boost::asio::post(conn->strand(), [conn, s = std::move(state_), lease = std::move(lease_)] {
    conn->drop_send(s);
  });
}

std::int64_t SendStream::id() const {
  return state_ ? state_->id : -1;
}

Awaitable<IoResult> SendStream::write(std::span<const std::uint8_t> bytes, bool fin) {
  if (!state_) co_return no_stream();
  auto start = [conn = lease_->conn, s = state_, bytes, fin](OpPtr<IoResult> op) {
    conn->write(s, std::move(op), bytes, fin);
  };
  auto writing = detail::start_op<IoResult>(lease_->conn->strand(), std::move(start));
  co_return co_await std::move(writing);
}

Awaitable<IoResult> SendStream::finish() {
  if (!state_) co_return no_stream();
  auto start = [conn = lease_->conn, s = state_](OpPtr<IoResult> op) {
    conn->finish(s, std::move(op));
  };
  auto finishing = detail::start_op<IoResult>(lease_->conn->strand(), std::move(start));
  co_return co_await std::move(finishing);
}

Awaitable<IoResult> SendStream::acknowledged() {
  if (!state_) co_return no_stream();
  auto start = [conn = lease_->conn, s = state_](OpPtr<IoResult> op) {
    conn->acknowledged(s, std::move(op));
  };
  auto waiting = detail::start_op<IoResult>(lease_->conn->strand(), std::move(start));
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
  stop(STOP_ON_DROP);
}

void RecvStream::stop(std::uint64_t code) {
  if (!state_) return;
  auto conn = lease_->conn;
  boost::asio::post(conn->strand(), [conn, code, s = std::move(state_), lease = std::move(lease_)] {
    conn->drop_recv(s, code);
  });
}

std::int64_t RecvStream::id() const {
  return state_ ? state_->id : -1;
}

Awaitable<IoResult> RecvStream::read_exact(std::span<std::uint8_t> buffer) {
  if (!state_) co_return no_stream();
  auto start = [conn = lease_->conn, s = state_, buffer](OpPtr<IoResult> op) {
    conn->read(s, std::move(op), buffer);
  };
  auto reading = detail::start_op<IoResult>(lease_->conn->strand(), std::move(start));
  co_return co_await std::move(reading);
}

namespace detail {

ConnLease::~ConnLease() {
  asio::post(conn->strand(), [c = conn] { c->close_app(0, {}); });
}

}  // namespace detail

}  // namespace devlink::p2p
