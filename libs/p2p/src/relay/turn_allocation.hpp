#pragma once
// One allocation on a TURN server, as a state machine without I/O: the
// owner feeds it the server's datagrams and the clock, sends what collects in
// outbox(), and asks it to frame each datagram for a peer.
//
// Becoming ready: Allocate (answered 401 with the realm and nonce, then sent
// again with the long-term credentials), then a permission for the relayed
// address's own IP (so that any peer allocating on the same server reaches
// this one) and, for a dialler, a channel to the peer it dials. Once ready it
// refreshes the allocation, its permissions and channels on timers.
//
// What the server sends is checked before it counts: a response must answer
// a request in flight (by transaction id), carry a correct FINGERPRINT and,
// once credentials are in use, a MESSAGE-INTEGRITY made with them; anything
// else is dropped. The owner's socket is connected to the server, so nothing
// from another address reaches this.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "devlink/p2p/relay.hpp"
#include "stun_message.hpp"

namespace devlink::p2p::detail {

class TurnAllocation {
 public:
  using Clock = std::chrono::steady_clock;
  using Time = Clock::time_point;
  enum class State { allocating, ready, failed };

  // Peers this allocation keeps a channel and a permission for, at most
  // (beyond, it reaches further peers with Send indications).
  static constexpr std::size_t kMaxChannels = 256;
  static constexpr std::size_t kMaxPermissions = 64;

  TurnAllocation(RelayServer server, RelayTiming timing);

  // The realm and nonce a server challenged with: an allocation that starts
  // with the ones of an earlier allocation on the same server sends its first
  // Allocate with credentials and saves the challenge's round trip.
  struct Challenge {
    std::string realm, nonce;
  };

  // Sends the first Allocate. With `peer`, readiness also waits for a
  // channel to it (the dialler's path to the peer's relayed address).
  void start(Time now, std::optional<SocketAddress> peer = std::nullopt,
             std::optional<Challenge> known = std::nullopt);
  // The server's latest realm and nonce, once it challenged.
  std::optional<Challenge> challenge() const;

  // A datagram from the server. What it carried for the owner, when it was
  // a peer's datagram (ChannelData or a Data indication): the peer and a view
  // into `datagram`.
  struct PeerDatagram {
    SocketAddress peer;
    std::span<const std::uint8_t> payload;
  };
  std::optional<PeerDatagram> receive(std::span<const std::uint8_t> datagram, Time now);

  // Frames `payload` for `peer` into `out` (replacing its content):
  // ChannelData once a channel is bound, a Send indication until then (and a
  // ChannelBind starts).
  void frame(const SocketAddress& peer, std::span<const std::uint8_t> payload,
             std::vector<std::uint8_t>& out, Time now);

  // Retransmissions, timeouts and refreshes that are due.
  void on_timer(Time now);
  // When on_timer is next due; Time::max() when nothing is.
  Time next_timer() const;

  // Requests to send to the server, oldest first; the owner empties it.
  std::vector<std::vector<std::uint8_t>>& outbox() { return outbox_; }

  // The owner learnt that the allocation cannot go on (e.g. the server's
  // port is unreachable).
  void fail(P2pError error);
  // Gives the allocation back (a Refresh with lifetime 0, not retransmitted).
  void release();

  State state() const { return state_; }
  const SocketAddress& server() const { return server_.address; }
  // Valid once ready.
  const SocketAddress& relayed() const { return relayed_; }
  // Valid once failed.
  const P2pError& failure() const { return failure_; }

 private:
  enum class Kind { allocate, refresh, permission, channel_bind };
  struct Transaction {
    stun::TransactionId id{};
    Kind kind{};
    SocketAddress peer;         // permission, channel_bind
    std::uint16_t channel = 0;  // channel_bind
    std::vector<std::uint8_t> bytes;
    bool authenticated = false;
    int nonce_retries = 0;
    Time next_send{};
    std::chrono::milliseconds rto{};
    Time deadline{};
  };
  struct Channel {
    std::uint16_t number = 0;
    bool bound = false;   // the server confirmed it: ChannelData may flow
    bool failed = false;  // refused: the peer is reached with Send indications
    Time refresh_at = Time::max();
  };

  void send_request(Kind kind, Time now, const SocketAddress& peer = {}, std::uint16_t channel = 0);
  std::vector<std::uint8_t> build(const Transaction& t) const;
  void transmit(Transaction& t, Time now);
  void on_response(Transaction t, const stun::Message& m, Time now);
  void on_success(const Transaction& t, const stun::Message& m, Time now);
  void on_error(const Transaction& t, const stun::Message& m);
  void permit(const boost::asio::ip::address& ip, Time now);
  void bind_channel(const SocketAddress& peer, Time now);
  void check_ready();
  std::string where() const;

  RelayServer server_;
  RelayTiming timing_;
  State state_ = State::allocating;
  P2pError failure_;
  std::optional<SocketAddress> first_peer_;

  std::string username_;
  std::optional<stun::IntegrityKey> key_;
  std::string realm_, nonce_;
  bool challenge_reused_ = false;  // the first Allocate used an earlier allocation's

  SocketAddress relayed_;
  Time refresh_at_ = Time::max();
  std::vector<Transaction> pending_;
  std::vector<std::vector<std::uint8_t>> outbox_;

  std::map<boost::asio::ip::address, Time> permissions_;  // IP -> refresh time (max: pending)
  std::unordered_map<SocketAddress, Channel> channels_;
  std::unordered_map<std::uint16_t, SocketAddress> peer_of_channel_;
  std::uint16_t next_channel_ = stun::kFirstChannel;
};

}  // namespace devlink::p2p::detail
