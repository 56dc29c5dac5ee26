#pragma once
// A socket that reaches peers through an allocation on a TURN server: it is
// connected to the server (so only the server's datagrams arrive, and the
// kernel's "port unreachable" says when nothing listens there), keeps the
// allocation, and frames what a connection sends to a peer address as
// ChannelData or a Send indication and unframes what arrives. Connections use
// it like any UdpSocket: peers' relayed addresses are the remote addresses.
//
// One socket per allocation: ChannelData's first byte overlaps QUIC short
// headers, so the endpoint's own socket never carries relay traffic.
//
// Executor only. State changes (ready, failed) are posted to `on_change`.

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "../socket.hpp"
#include "devlink/p2p/relay.hpp"
#include "turn_allocation.hpp"

namespace devlink::p2p::detail {

class RelaySocket : public UdpSocket, public std::enable_shared_from_this<RelaySocket> {
 public:
  RelaySocket(const Executor& executor, RelayServer server, RelayTiming timing);

  // Connects to the server (from `local_ip` when it is concrete and of the
  // server's family) and sends the first Allocate; `peer` and `known` as in
  // TurnAllocation::start.
  P2pResult<bool> start(const boost::asio::ip::address& local_ip,
                        std::optional<SocketAddress> peer = std::nullopt,
                        std::optional<TurnAllocation::Challenge> known = std::nullopt);

  int receive(std::span<std::uint8_t> buffer, Datagram& out) override;
  int receive_batch(ReceiveBatch& batch) override;
  int send(const ngtcp2_path& path, const std::uint8_t* data, std::size_t size) override;
  int send_segments(const ngtcp2_path& path, const std::uint8_t* data, std::size_t size,
                    std::size_t segment, std::size_t& sent) override;
  // Gives the allocation back, then closes.
  void close() override;
  const P2pError* failure() const override {
    return turn_.state() == TurnAllocation::State::failed ? &turn_.failure() : nullptr;
  }

  const TurnAllocation& allocation() const { return turn_; }
  // Called (posted on the executor) after the allocation became ready or failed.
  std::function<void()> on_change;

 private:
  // After every step of the allocation: sends what it queued, re-arms the
  // timer, and reports a change of state.
  void settle(TurnAllocation::State before);
  void arm();

  TurnAllocation turn_;
  boost::asio::steady_timer timer_;
  TurnAllocation::Time armed_ = TurnAllocation::Time::max();
  std::vector<std::uint8_t> frame_;
  const Executor executor_;
};

}  // namespace devlink::p2p::detail
