// The endpoint: its shared socket, routing of datagrams to connections by
// connection id, dial, accept and close.

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>

#include "endpoint_core.hpp"
#include "local_addresses.hpp"
#include "relay/relay_socket.hpp"

namespace devlink::p2p::detail {

namespace {

// Coroutines of the service never throw by design; if one does, it is a bug
// that must not pass silently.
void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

}  // namespace

EndpointCore::EndpointCore(const Executor& executor, EndpointOptions opts, SecretKey secret,
                           std::shared_ptr<Credentials> credentials,
                           std::vector<RelayServer> relays)
    : executor(executor),
      options(std::move(opts)),
      key(std::move(secret)),
      id(key.public_id()),
      relays_(std::move(relays)),
      credentials_(std::move(credentials)),
      socket_(std::make_shared<UdpSocket>(executor)),
      reset_(derive_secret(key, "devlink p2p: stateless reset secret")),
      validation_(derive_secret(key, "devlink p2p: address validation secret")),
      hook_(options.receive_hook.get()),
      close_timer_(executor) {
  if (hook_) hook_->attach(executor, wakes_);
}

P2pResult<bool> EndpointCore::bind() {
  auto bound = socket_->bind(options.bind_address);
  if (!bound) return bound;
  std::lock_guard lock(record_mutex_);
  record_.id = id;
  return true;
}

std::vector<SocketAddress> EndpointCore::direct_addresses() const {
  const SocketAddress local = socket_->local();
  if (!local.address().is_unspecified()) return {local};
  // Reachable at every interface's address: all of them, loopback last, so
  // a peer elsewhere tries the addresses it may reach before the one only
  // this machine can.
  std::vector<SocketAddress> addrs;
  for (const auto& address : local_unicast_addresses(local.address().is_v4())) {
    addrs.emplace_back(address, local.port());
  }
  return addrs;
}

AddressRecord EndpointCore::record_copy() const {
  std::lock_guard lock(record_mutex_);
  // Listed when first asked for, not at bind: an endpoint that only dials
  // never needs its own addresses, and listing the interfaces costs more
  // than the rest of a bind.
  if (!addrs_listed_) {
    record_.addrs = direct_addresses();
    addrs_listed_ = true;
  }
  return record_;
}

void EndpointCore::start() {
  asio::co_spawn(executor, read_loop(shared_from_this()), rethrow);
  start_relays();
}

asio::awaitable<void> EndpointCore::read_loop(std::shared_ptr<EndpointCore> self) {
  (void)self;  // keeps the endpoint alive while its socket is read
  auto socket = socket_;
  auto batch = std::make_unique<ReceiveBatch>();
  for (;;) {
    auto [ec] = co_await socket->socket.async_wait(asio::ip::udp::socket::wait_read,
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec || !socket->socket.is_open()) co_return;
    WakeScope scope(wakes_);  // callers woken by these datagrams resume once they are read
    // A bounded number of batches per wake-up, so timers and other sockets
    // get their turn under a flood.
    for (int i = 0; i < Limits::kReceiveBatchesPerWake; ++i) {
      int err = socket->receive_batch(*batch);
      if (err == EINTR) continue;
      if (err != 0) break;  // EAGAIN, or an error an unconnected socket may report
      for (std::size_t k = 0; k < batch->size(); ++k) {
        hand_on(hook_, *this, (*batch)[k], batch->data(k));
        if (!socket->socket.is_open()) co_return;
      }
    }
  }
}

std::shared_ptr<UdpSocket> EndpointCore::socket_for(const Datagram& d) const {
  for (const auto& relay : hosted_) {
    if (relay.socket && relay.socket->local() == d.local) return relay.socket;
  }
  return socket_;
}

void EndpointCore::on_datagram(const Datagram& d, const std::uint8_t* data) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, d.size, Limits::kServerCidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (closed_ || options.accept_alpns.empty()) return;
    std::uint8_t out[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
    std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t unused;
    gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
    auto n = ngtcp2_pkt_write_version_negotiation(out, sizeof out, unused, vc.scid, vc.scidlen,
                                                  vc.dcid, vc.dcidlen, versions, 1);
    if (n > 0) send_reply(d, out, static_cast<std::size_t>(n), socket_for(d));
    return;
  }
  if (rv != 0) return;
  auto it = by_cid_.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it != by_cid_.end()) {
    auto conn = it->second;  // on_datagram may unregister it
    conn->on_datagram(d, data);
    return;
  }
  if (closed_) return;
  if (vc.version == 0) {
    // A long header with version 0 is a Version Negotiation packet, which a
    // server never answers; a short header one belongs to a connection this
    // endpoint does not know (a previous run's, say): it gets a reset.
    const bool long_header = (data[0] & 0x80) != 0;
    if (!long_header) send_stateless_reset(d, vc, socket_for(d));
    return;
  }
  if (!options.accept_alpns.empty()) on_new_initial(d, data, socket_for(d));
}

void EndpointCore::on_new_initial(const Datagram& d, const std::uint8_t* data,
                                  const std::shared_ptr<UdpSocket>& via) {
  // Only a valid first Initial starts a connection.
  ngtcp2_pkt_hd header;
  if (ngtcp2_accept(&header, data, d.size) != 0) return;
  std::optional<ngtcp2_cid> original_dcid;
  if (AddressValidation::has_retry_token(header)) {
    original_dcid = validation_.verify(header, d.remote);
    if (!original_dcid) return;  // forged, stale or from another address
  }
  if (!original_dcid && half_open_.size() >= Limits::kRetryThreshold) {
    // Busy: the sender proves it owns its address before it gets any state.
    std::uint8_t out[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
    std::size_t n = validation_.retry(header, d.remote, out);
    if (n > 0) send_reply(d, out, n, via);
    return;
  }
  // Even validated senders wait (their Initials are resent) past the cap.
  if (half_open_.size() >= Limits::kMaxHalfOpen) return;
  auto conn = std::make_shared<ConnState>(executor, weak_from_this(), via, credentials_, options,
                                          false, scratch_, wakes_);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_init(&ps, d.local.data(), static_cast<ngtcp2_socklen>(d.local.size()),
                           d.remote.data(), static_cast<ngtcp2_socklen>(d.remote.size()), nullptr);
  if (!conn->init_server(ps.path, header, options.accept_alpns, reset_.secret(),
                         original_dcid ? &*original_dcid : nullptr)) {
    return;
  }
  conns_.insert(conn);
  half_open_.insert(conn.get());
  for (const auto& cid : conn->cids()) by_cid_[cid] = conn;
  conn->on_datagram(d, data);
}

void EndpointCore::send_stateless_reset(const Datagram& d, const ngtcp2_version_cid& vc,
                                        const std::shared_ptr<UdpSocket>& via) {
  ngtcp2_cid dcid;
  ngtcp2_cid_init(&dcid, vc.dcid, vc.dcidlen);
  std::uint8_t out[StatelessReset::kMaxSize];
  std::size_t n = reset_.answer(d.size, dcid, out, std::chrono::steady_clock::now());
  if (n > 0) send_reply(d, out, n, via);
}

void EndpointCore::send_reply(const Datagram& d, const std::uint8_t* packet, std::size_t size,
                              const std::shared_ptr<UdpSocket>& via) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_init(&ps, d.local.data(), static_cast<ngtcp2_socklen>(d.local.size()),
                           d.remote.data(), static_cast<ngtcp2_socklen>(d.remote.size()), nullptr);
  via->send(ps.path, packet, size);
}

void EndpointCore::register_cid(const std::string& cid, const std::shared_ptr<ConnState>& conn) {
  by_cid_[cid] = conn;
}

void EndpointCore::unregister_cid(const std::string& cid) {
  by_cid_.erase(cid);
}

void EndpointCore::dial(OpPtr<ConnResult> op, const SocketAddress& remote, const std::string& alpn,
                        const EndpointId& expected) {
  if (closed_) {
    op->complete(fail(p2p_error(errc::endpoint_closed)));
    return;
  }
  auto socket = std::make_shared<UdpSocket>(executor);
  auto connected = socket->connect(remote, options.bind_address.address());
  if (!connected) {
    op->complete(fail(std::move(connected).error()));
    return;
  }
  auto conn = std::make_shared<ConnState>(executor, weak_from_this(), socket, credentials_, options,
                                          true, scratch_, wakes_);
  auto ready = conn->init_client(remote, alpn, expected);
  if (!ready) {
    socket->close();
    op->complete(fail(std::move(ready).error()));
    return;
  }
  launch_dial(conn, std::move(op), false);
}

void EndpointCore::launch_dial(const std::shared_ptr<ConnState>& conn, OpPtr<ConnResult> op,
                               bool hold) {
  conns_.insert(conn);
  // A cancelled dial abandons its half-made connection.
  op->on_cancel = [weak = std::weak_ptr<ConnState>(conn)] {
    if (auto c = weak.lock()) c->cancel_dial();
  };
  asio::co_spawn(executor, conn->read_loop(conn), rethrow);
  // The connection holds the dial from now on: however it ends, `op` completes.
  conn->start_dial(std::move(op), hold);
}

std::optional<ConnResult> EndpointCore::accept_now() {
  if (closed_) return fail(p2p_error(errc::endpoint_closed));
  if (options.accept_alpns.empty()) return fail(p2p_error(errc::accepts_no_protocols));
  if (established_.empty()) return std::nullopt;
  auto conn = std::move(established_.front());
  established_.pop_front();
  return conn;
}

void EndpointCore::accept(OpPtr<ConnResult> op) {
  accept_waiters_.push_back(std::move(op));
}

void EndpointCore::on_established(const std::shared_ptr<ConnState>& conn) {
  half_open_.erase(conn.get());
  while (!accept_waiters_.empty()) {
    auto waiter = std::move(accept_waiters_.front());
    accept_waiters_.pop_front();
    if (!waiter->done()) {
      waiter->complete(conn);
      return;
    }
  }
  established_.push_back(conn);
}

void EndpointCore::on_gone(const std::shared_ptr<ConnState>& conn) {
  if (half_open_.erase(conn.get()) > 0 && !closed_ && options.on_handshake_failed) {
    options.on_handshake_failed(conn->remote(), conn->failure().text);
  }
  for (const auto& cid : conn->cids()) {
    auto it = by_cid_.find(cid);
    if (it != by_cid_.end() && it->second == conn) by_cid_.erase(it);
  }
  std::erase(established_, conn);
  conns_.erase(conn);
  if (closed_ && close_op_ && conns_.empty()) finish_close();
}

void EndpointCore::close(OpPtr<P2pResult<bool>> op, bool graceful) {
  if (closed_) {
    if (!graceful) finish_close();
    if (op) op->complete(true);
    return;
  }
  closed_ = true;
  stop_publishing();
  for (auto& w : accept_waiters_) w->complete(fail(p2p_error(errc::endpoint_closed)));
  accept_waiters_.clear();
  auto all = conns_;
  for (const auto& c : all) {
    if (graceful) {
      c->close_app(0, {}, p2p_error(errc::endpoint_closed));
    } else {
      c->abort_now();
    }
  }
  if (!graceful || conns_.empty()) {
    finish_close();
    if (op) op->complete(true);
    return;
  }
  close_op_ = std::move(op);
  close_timer_.expires_after(Limits::kMaxDrain);
  close_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->finish_close();
  });
}

void EndpointCore::finish_close() {
  auto op = std::move(close_op_);
  close_op_.reset();
  auto rest = conns_;
  for (const auto& c : rest) c->abort_now();
  conns_.clear();
  half_open_.clear();
  by_cid_.clear();
  established_.clear();
  socket_->close();
  close_relays();
  close_timer_.cancel();
  if (op) op->complete(true);
}

}  // namespace devlink::p2p::detail
