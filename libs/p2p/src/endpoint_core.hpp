#pragma once
// The state behind the public handles. Everything here is touched on the
// thread running the endpoint's executor only; handles call it directly.
//
// Ownership: EndpointCore owns its live connections (maps below); a
// connection refers back to its endpoint weakly. Handles own a ConnLease,
// which owns the connection; stream halves own their StreamState and the
// lease. So a handle that outlives its endpoint still points at valid memory,
// and finds the connection closed.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "address_validation.hpp"
#include "conn_state.hpp"
#include "devlink/p2p/address_record.hpp"
#include "devlink/p2p/close_info.hpp"
#include "devlink/p2p/endpoint.hpp"
#include "op.hpp"
#include "receive_hook.hpp"
#include "relay/turn_allocation.hpp"
#include "socket.hpp"
#include "stateless_reset.hpp"
#include "tls.hpp"

namespace devlink::p2p::detail {

class RelaySocket;

class EndpointCore final : public std::enable_shared_from_this<EndpointCore>,
                           public DatagramReceiver {
 public:
  // `relays`: the servers in use (the options' or the default settings').
  EndpointCore(const Executor& executor, EndpointOptions options, SecretKey key,
               std::shared_ptr<Credentials> credentials, std::vector<RelayServer> relays);

  P2pResult<bool> bind();
  void start();
  boost::asio::awaitable<void> read_loop(std::shared_ptr<EndpointCore> self);

  // Races the record's paths (dial_race.cpp).
  void dial_record(OpPtr<ConnResult> op, AddressRecord peer, std::string alpn);
  // One direct path.
  void dial(OpPtr<ConnResult> op, const SocketAddress& remote, const std::string& alpn,
            const EndpointId& expected);
  // One path through `relay` to the peer's relayed address (endpoint_relays.cpp).
  void dial_relay(OpPtr<ConnResult> op, const RelayAddress& relay, const std::string& alpn,
                  const EndpointId& expected);
  // Registers a dialling connection, starts reading its socket and hands it
  // `op` (with `hold`, its first packet waits for resume_dial()).
  void launch_dial(const std::shared_ptr<ConnState>& conn, OpPtr<ConnResult> op, bool hold);
  // The lookup settings in use, if any (the options' or the default settings').
  const LookupSettings* lookup() const;
  // Publishes the record when this endpoint accepts connections and has an
  // update server (lookup/endpoint_publisher.cpp). Call once, when bound.
  void start_publishing();
  // Completes once every hosted relay's first allocation was made or failed.
  void when_relays_settled(OpPtr<P2pResult<bool>> op);
  // Where the endpoint's own socket is reached: its bound address, or every
  // interface's address when bound to an unspecified one.
  std::vector<SocketAddress> direct_addresses() const;
  // A copy of the record, safe from any thread.
  AddressRecord record_copy() const;
  // The next established connection, or nothing yet (then accept() queues).
  std::optional<ConnResult> accept_now();
  void accept(OpPtr<ConnResult> op);
  // graceful: closing periods, then `op` completes; otherwise everything ends now.
  void close(OpPtr<P2pResult<bool>> op, bool graceful);

  void register_cid(const std::string& cid, const std::shared_ptr<ConnState>& conn);
  void unregister_cid(const std::string& cid);
  void on_established(const std::shared_ptr<ConnState>& conn);
  void on_gone(const std::shared_ptr<ConnState>& conn);

  WakeList& wakes() const { return *wakes_; }

  // A datagram for this endpoint (its own socket's, or a hosted relay's):
  // routed to its connection by connection id, or a new connection.
  void on_datagram(const Datagram& d, const std::uint8_t* data) final;

  const Executor executor;
  const EndpointOptions options;
  const SecretKey key;
  const EndpointId id;

 private:
  // An allocation this endpoint keeps so that peers reach it through a relay.
  struct HostedRelay {
    RelayServer server;
    std::shared_ptr<RelaySocket> socket;
    std::chrono::milliseconds next_retry{0};
    std::shared_ptr<boost::asio::steady_timer> retry_timer;
    bool settled = false;  // its first allocation was made or failed
  };

  void on_new_initial(const Datagram& d, const std::uint8_t* data,
                      const std::shared_ptr<UdpSocket>& via);
  void send_stateless_reset(const Datagram& d, const ngtcp2_version_cid& vc,
                            const std::shared_ptr<UdpSocket>& via);
  void send_reply(const Datagram& d, const std::uint8_t* packet, std::size_t size,
                  const std::shared_ptr<UdpSocket>& via);
  // The socket a datagram arrived on, by its local address: a hosted relay's
  // or the endpoint's own.
  std::shared_ptr<UdpSocket> socket_for(const Datagram& d) const;
  void finish_close();

  // Hosted relays (endpoint_relays.cpp).
  void start_relays();
  void allocate(std::size_t index);
  void on_relay_change(std::size_t index, const std::shared_ptr<RelaySocket>& socket);
  // The allocation failed or could not be made: out of the record, reported,
  // tried again after the backoff.
  void relay_down(std::size_t index, std::string why);
  void relays_settled_check();
  void set_relays_in_record();
  boost::asio::awaitable<void> relay_read_loop(std::shared_ptr<EndpointCore> self,
                                               std::shared_ptr<RelaySocket> socket);
  void close_relays();

  // Publication (lookup/endpoint_publisher.cpp).
  boost::asio::awaitable<void> publish_loop(std::shared_ptr<EndpointCore> self);
  // The record changed: a publisher waiting for its next round goes now.
  void on_record_changed();
  void stop_publishing();
  // Lists the interfaces again every kInterfacePoll; a change of addresses
  // changes the record.
  void watch_interfaces();
  // The last challenge each relay server made, reused by the next allocation there.
  std::optional<TurnAllocation::Challenge> known_challenge(const SocketAddress& server) const;
  void remember_challenge(const SocketAddress& server, const TurnAllocation& turn);

  const std::vector<RelayServer> relays_;
  // Set while the publisher runs: wakes it early, and ends it on close.
  std::unique_ptr<boost::asio::steady_timer> publish_wake_;
  std::unique_ptr<boost::asio::steady_timer> interface_timer_;
  boost::asio::cancellation_signal publish_cancel_;
  std::map<SocketAddress, TurnAllocation::Challenge> challenges_;
  std::vector<HostedRelay> hosted_;
  std::vector<OpPtr<P2pResult<bool>>> settled_waiters_;
  mutable std::mutex record_mutex_;
  // Guarded by record_mutex_; written on the executor, its addresses listed
  // at the first record_copy().
  mutable AddressRecord record_;
  mutable bool addrs_listed_ = false;

  std::shared_ptr<Credentials> credentials_;
  std::shared_ptr<UdpSocket> socket_;
  StatelessReset reset_;
  AddressValidation validation_;
  // Incoming connections whose handshake has not completed.
  std::unordered_set<const ConnState*> half_open_;
  // options.receive_hook, or null: what each arriving datagram passes.
  ReceiveHook* const hook_;
  // The packet buffer of every send pass of this endpoint's connections,
  // allocated at the first pass.
  std::shared_ptr<std::vector<std::uint8_t>> scratch_ =
      std::make_shared<std::vector<std::uint8_t>>();
  // Waiters of this endpoint and its connections whose result is set.
  std::shared_ptr<WakeList> wakes_ = std::make_shared<WakeList>();
  std::unordered_map<std::string, std::shared_ptr<ConnState>> by_cid_;
  std::set<std::shared_ptr<ConnState>> conns_;
  std::deque<std::shared_ptr<ConnState>> established_;
  std::deque<OpPtr<ConnResult>> accept_waiters_;
  bool closed_ = false;
  OpPtr<P2pResult<bool>> close_op_;
  boost::asio::steady_timer close_timer_;
};

}  // namespace devlink::p2p::detail
