#include "relay_socket.hpp"

#include <cerrno>
#include <cstring>

#include <boost/asio/post.hpp>

namespace devlink::p2p::detail {

using State = TurnAllocation::State;

RelaySocket::RelaySocket(const Executor& executor, RelayServer server, RelayTiming timing)
    : UdpSocket(executor),
      turn_(std::move(server), timing),
      timer_(executor),
      executor_(executor) {}

P2pResult<bool> RelaySocket::start(const boost::asio::ip::address& local_ip,
                                   std::optional<SocketAddress> peer,
                                   std::optional<TurnAllocation::Challenge> known) {
  auto connected = connect(turn_.server(), local_ip);
  if (!connected) return connected;
  const State before = turn_.state();
  turn_.start(TurnAllocation::Clock::now(), std::move(peer), std::move(known));
  settle(before);
  return true;
}

int RelaySocket::receive(std::span<std::uint8_t> buffer, Datagram& out) {
  const State before = turn_.state();
  int err = UdpSocket::receive(buffer, out);
  if (err == ECONNREFUSED) {
    turn_.fail(p2p_error(errc::relay_failed, "relay " + format_socket_address(turn_.server()) +
                                                 " is unreachable (nothing listens there)"));
  }
  if (err != 0 || out.size == 0) {
    settle(before);
    return err;
  }
  auto peer = turn_.receive(buffer.first(out.size), TurnAllocation::Clock::now());
  if (peer) {
    // The payload moves to the front of the buffer, where callers read.
    std::memmove(buffer.data(), peer->payload.data(), peer->payload.size());
    out.size = peer->payload.size();
    out.remote = peer->peer;
  } else {
    out.size = 0;  // the allocation's own business, or dropped
  }
  settle(before);
  return 0;
}

int RelaySocket::receive_batch(ReceiveBatch& batch) {
  return receive_one_by_one(batch);
}

int RelaySocket::send(const ngtcp2_path& path, const std::uint8_t* data, std::size_t size) {
  SocketAddress peer;
  peer.resize(path.remote.addrlen);
  std::memcpy(peer.data(), path.remote.addr, path.remote.addrlen);
  const State before = turn_.state();
  turn_.frame(peer, {data, size}, frame_, TurnAllocation::Clock::now());
  int err = UdpSocket::send(path, frame_.data(), frame_.size());
  settle(before);
  return err;
}

int RelaySocket::send_segments(const ngtcp2_path& path, const std::uint8_t* data, std::size_t size,
                               std::size_t segment, std::size_t& sent) {
  // Each datagram gets its own frame: no segmentation offload through a relay.
  return send_one_by_one(path, data, size, segment, sent);
}

void RelaySocket::close() {
  if (socket.is_open()) {
    turn_.release();
    for (const auto& message : turn_.outbox()) {
      boost::system::error_code ignored;
      socket.send(boost::asio::buffer(message), 0, ignored);
    }
    turn_.outbox().clear();
  }
  timer_.cancel();
  UdpSocket::close();
}

void RelaySocket::settle(State before) {
  auto& outbox = turn_.outbox();
  if (!outbox.empty() && socket.is_open()) {
    for (const auto& message : outbox) {
      // Lost requests are sent again by their timers; nothing to do on error.
      boost::system::error_code ignored;
      socket.send(boost::asio::buffer(message), 0, ignored);
    }
  }
  outbox.clear();
  arm();
  if (turn_.state() != before && on_change) {
    boost::asio::post(executor_, [weak = weak_from_this()] {
      if (auto self = weak.lock(); self && self->on_change) self->on_change();
    });
  }
}

void RelaySocket::arm() {
  const auto next = turn_.next_timer();
  if (next == armed_) return;
  armed_ = next;
  if (next == TurnAllocation::Time::max()) {
    timer_.cancel();
    return;
  }
  timer_.expires_at(next);
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || !self->socket.is_open()) return;
    self->armed_ = TurnAllocation::Time::max();
    const State before = self->turn_.state();
    self->turn_.on_timer(TurnAllocation::Clock::now());
    self->settle(before);
  });
}

}  // namespace devlink::p2p::detail
