// The endpoint's side of relaying: the allocations an accepting endpoint
// keeps (made at start, made again with backoff when one fails or is lost,
// listed in the record while they hold), and a dial's path through a relay.

#include <algorithm>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>

#include "../endpoint_core.hpp"
#include "relay_socket.hpp"

namespace devlink::p2p::detail {

namespace {

void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

}  // namespace

void EndpointCore::start_relays() {
  // Only an endpoint that accepts connections is worth reaching.
  if (options.accept_alpns.empty()) return;
  hosted_.reserve(relays_.size());
  for (const auto& server : relays_) {
    HostedRelay relay;
    relay.server = server;
    relay.next_retry = options.relay_timing.retry_first;
    relay.retry_timer = std::make_shared<asio::steady_timer>(executor);
    hosted_.push_back(std::move(relay));
  }
  for (std::size_t i = 0; i < hosted_.size(); ++i) allocate(i);
}

void EndpointCore::allocate(std::size_t index) {
  if (closed_) return;
  HostedRelay& relay = hosted_[index];
  auto socket = std::make_shared<RelaySocket>(executor, relay.server, options.relay_timing);
  relay.socket = socket;
  socket->on_change = [weak = weak_from_this(), index, weak_socket = std::weak_ptr(socket)] {
    auto self = weak.lock();
    auto s = weak_socket.lock();
    if (self && s) self->on_relay_change(index, s);
  };
  auto started = socket->start(options.bind_address.address(), std::nullopt,
                               known_challenge(relay.server.address));
  if (!started) {
    // The socket could not even be made: reported like any failure.
    relay_down(index, started.error().text);
    return;
  }
  asio::co_spawn(executor, relay_read_loop(shared_from_this(), socket), rethrow);
}

void EndpointCore::on_relay_change(std::size_t index, const std::shared_ptr<RelaySocket>& socket) {
  if (closed_ || index >= hosted_.size()) return;
  HostedRelay& relay = hosted_[index];
  if (relay.socket != socket) return;  // an older allocation's late news
  const auto& turn = socket->allocation();
  if (turn.state() == TurnAllocation::State::ready) {
    remember_challenge(relay.server.address, turn);
    relay.next_retry = options.relay_timing.retry_first;
    relay.settled = true;
    set_relays_in_record();
    if (options.on_relay_event) {
      options.on_relay_event(
          {RelayEvent::Kind::allocated, relay.server.address, turn.relayed(), {}, {}});
    }
    relays_settled_check();
    return;
  }
  if (turn.state() != TurnAllocation::State::failed) return;
  // Connections through this allocation end by their idle timeout; new
  // peers reach the next one.
  socket->close();
  relay_down(index, turn.failure().text);
}

void EndpointCore::relay_down(std::size_t index, std::string why) {
  HostedRelay& relay = hosted_[index];
  relay.socket.reset();
  set_relays_in_record();
  if (options.on_relay_event) {
    options.on_relay_event(
        {RelayEvent::Kind::failed, relay.server.address, {}, std::move(why), relay.next_retry});
  }
  relay.settled = true;
  relays_settled_check();
  relay.retry_timer->expires_after(relay.next_retry);
  relay.next_retry = std::min(relay.next_retry * 2, options.relay_timing.retry_max);
  relay.retry_timer->async_wait([weak = weak_from_this(), index](boost::system::error_code ec) {
    if (auto self = weak.lock(); self && !ec) self->allocate(index);
  });
}

void EndpointCore::set_relays_in_record() {
  std::vector<RelayAddress> ready;
  for (const auto& relay : hosted_) {
    if (relay.socket && relay.socket->allocation().state() == TurnAllocation::State::ready) {
      ready.push_back({relay.server.address, relay.socket->allocation().relayed()});
    }
  }
  {
    std::lock_guard lock(record_mutex_);
    if (record_.relays == ready) return;
    record_.relays = std::move(ready);
  }
  on_record_changed();
}

void EndpointCore::when_relays_settled(OpPtr<P2pResult<bool>> op) {
  settled_waiters_.push_back(std::move(op));
  relays_settled_check();
}

void EndpointCore::relays_settled_check() {
  bool all = closed_ || std::all_of(hosted_.begin(), hosted_.end(),
                                    [](const HostedRelay& r) { return r.settled; });
  if (!all) return;
  auto waiters = std::move(settled_waiters_);
  settled_waiters_.clear();
  for (auto& w : waiters) w->complete(true);
}

asio::awaitable<void> EndpointCore::relay_read_loop(std::shared_ptr<EndpointCore> self,
                                                    std::shared_ptr<RelaySocket> socket) {
  (void)self;  // keeps the endpoint alive while the allocation's socket is read
  std::vector<std::uint8_t> buffer(Limits::kMaxDatagram);
  for (;;) {
    auto [ec] = co_await socket->socket.async_wait(asio::ip::udp::socket::wait_read,
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec || !socket->socket.is_open()) co_return;
    WakeScope scope(wakes_);  // callers woken by these datagrams resume once they are read
    for (int i = 0; i < Limits::kDatagramsPerWake; ++i) {
      Datagram d;
      int err = socket->receive(buffer, d);
      if (err == EINTR) continue;
      if (err == ECONNREFUSED) co_return;  // the allocation failed; its change is on its way
      if (err != 0) break;
      if (d.size > 0) hand_on(hook_, *this, d, buffer.data());
      if (!socket->socket.is_open()) co_return;
    }
  }
}

std::optional<TurnAllocation::Challenge> EndpointCore::known_challenge(
    const SocketAddress& server) const {
  auto it = challenges_.find(server);
  if (it == challenges_.end()) return std::nullopt;
  return it->second;
}

void EndpointCore::remember_challenge(const SocketAddress& server, const TurnAllocation& turn) {
  if (auto challenge = turn.challenge()) challenges_[server] = std::move(*challenge);
}

void EndpointCore::close_relays() {
  for (auto& relay : hosted_) {
    relay.retry_timer->cancel();
    if (relay.socket) relay.socket->close();
    relay.socket.reset();
  }
  relays_settled_check();
}

void EndpointCore::dial_relay(OpPtr<ConnResult> op, const RelayAddress& target,
                              const std::string& alpn, const EndpointId& expected) {
  if (closed_) {
    op->complete(fail(p2p_error(errc::endpoint_closed)));
    return;
  }
  auto server = std::find_if(relays_.begin(), relays_.end(),
                             [&](const RelayServer& r) { return r.address == target.server; });
  if (server == relays_.end()) {
    op->complete(fail(p2p_error(errc::no_relay_credentials,
                                "no credentials for relay " + format_socket_address(target.server) +
                                    " (set " + std::string(kRelayEnv) + ")")));
    return;
  }
  auto socket = std::make_shared<RelaySocket>(executor, *server, options.relay_timing);
  auto conn = std::make_shared<ConnState>(executor, weak_from_this(), socket, credentials_, options,
                                          true, scratch_, wakes_);
  // The channel to the peer is part of becoming ready: the first Initial
  // leaves as ChannelData, with nothing for the relay to drop.
  auto started =
      socket->start(options.bind_address.address(), target.relayed, known_challenge(target.server));
  if (!started) {
    op->complete(fail(std::move(started).error()));
    return;
  }
  auto ready = conn->init_client(target.relayed, alpn, expected);
  if (!ready) {
    socket->close();
    op->complete(fail(std::move(ready).error()));
    return;
  }
  socket->on_change = [weak_core = weak_from_this(), weak_conn = std::weak_ptr<ConnState>(conn),
                       weak_socket = std::weak_ptr<RelaySocket>(socket)] {
    auto c = weak_conn.lock();
    auto s = weak_socket.lock();
    if (!c || !s) return;
    const auto& turn = s->allocation();
    if (turn.state() == TurnAllocation::State::ready) {
      if (auto core = weak_core.lock()) core->remember_challenge(turn.server(), turn);
      c->resume_dial();
    } else if (turn.state() == TurnAllocation::State::failed) {
      c->abandon_dial(turn.failure());
    }
  };
  // Its first packet waits for the allocation (resume_dial above).
  launch_dial(conn, std::move(op), true);
}

}  // namespace devlink::p2p::detail
