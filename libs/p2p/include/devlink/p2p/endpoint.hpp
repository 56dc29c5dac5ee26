#pragma once
// A local QUIC endpoint: one identity, one UDP socket for incoming connections,
// and the connections it dialled or accepted.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "devlink/byte_stream.hpp"
#include "devlink/p2p/address_record.hpp"
#include "devlink/p2p/connection.hpp"
#include "devlink/p2p/lookup.hpp"
#include "devlink/p2p/relay.hpp"
#include "devlink/p2p/secret_key.hpp"
#include "devlink/p2p/service.hpp"

namespace devlink::p2p {

namespace detail {
class EndpointCore;
class ReceiveHook;
}  // namespace detail

struct EndpointOptions {
  // The identity; a fresh key when empty.
  std::optional<SecretKey> secret_key;
  // The socket for incoming connections. Default: any IPv4 address, an
  // ephemeral port (right for a dialler). Each dial uses a socket of its own,
  // connected to the peer, so the kernel's "port unreachable" reaches it.
  SocketAddress bind_address{boost::asio::ip::address_v4::any(), 0};
  // ALPN identifiers this endpoint accepts; empty = it accepts no connections.
  std::vector<std::string> accept_alpns;
  // A dial or an incoming handshake not confirmed within this fails.
  std::chrono::milliseconds handshake_timeout{10'000};
  // A connection silent this long is dropped. Keep-alive pings go out after
  // half of it, so an idle but healthy connection stays up.
  std::chrono::milliseconds idle_timeout{30'000};
  // TURN servers and this endpoint's credentials there. Unset: the default
  // settings', read from DEVLINK_RELAY when the endpoint is bound; an empty
  // list: none. An endpoint that accepts connections keeps an allocation on
  // each and lists it in its record; a dial uses the one a record names.
  std::optional<std::vector<RelayServer>> relays;
  RelayTiming relay_timing;
  // Told of every allocation made, failed or lost (on the endpoint's executor:
  // keep it short). The texts never hold credentials.
  std::function<void(const RelayEvent&)> on_relay_event;
  // Address lookup. Unset: the default settings', read from DEVLINK_LOOKUP
  // when the endpoint is bound; settings with an empty zone: none. A dial of
  // a record that holds only an identifier looks the record up first; an
  // endpoint that accepts connections and has an update server publishes its
  // record when bound, whenever it changes, and every `republish`.
  std::optional<LookupSettings> lookup;
  LookupTiming lookup_timing;
  // Told of every publication made or failed (on the endpoint's executor:
  // keep it short). The texts never hold the key's secret.
  std::function<void(const LookupEvent&)> on_lookup_event;
  // Told of each incoming connection whose handshake failed (refused by
  // either side, broken off or timed out; not those ended by this endpoint's
  // close): the peer's address and the reason, the text a dial would fail
  // with, e.g. "handshake refused by peer: bad certificate (tls alert 42)".
  // The texts never hold key material. On the endpoint's executor: keep it short.
  std::function<void(const SocketAddress& peer, const std::string& reason)> on_handshake_failed;
  // Stands between the endpoint's sockets and the endpoint, seeing every
  // datagram that arrives (an internal interface, src/receive_hook.hpp).
  // Unset, as in production, each datagram goes straight to its connection;
  // tests make the path lossy or slow with one (devlink::p2p_testing).
  std::shared_ptr<detail::ReceiveHook> receive_hook;
};

// Move-only. Dropping an endpoint that was not closed closes its connections
// at once (CONNECTION_CLOSE code 0, no closing period) and its sockets.
//
// Threading: an endpoint, its connections and their stream halves belong to
// the executor given to bind(): sockets, timers and all QUIC/TLS state run
// there, and every operation must be started and awaited from it too (a
// coroutine running on that executor; with several threads running one
// context, bind to a strand of it and run the callers on that strand). Debug
// builds assert this. In exchange nothing is locked or posted: an operation
// whose result is ready (bytes buffered, credit available, a stream or
// connection already accepted) completes before it returns, without a trip
// through the scheduler; one that waits is resumed once, after the QUIC
// state machine has finished the turn that settled it. Every awaitable
// operation answers Asio cancellation (terminal cancellation of the awaiting
// coroutine: "operation cancelled"). Dropping a handle on another thread is
// safe: its release is posted to the executor. The execution context must
// outlive every handle (endpoint, connection, stream half).
class Endpoint {
 public:
  // Failures (put "p2p: " before them): "invalid key ...",
  // "cannot bind <addr>: <reason>", "alpn ... must be 1 to 255 bytes",
  // "DEVLINK_RELAY: entry N: <why>", "DEVLINK_LOOKUP: <field>: <why>".
  // With relays and ALPNs to accept, it completes once each relay's first
  // allocation was made or failed (a failed one is tried again in the
  // background; see on_relay_event), so the record lists what is ready.
  static Awaitable<P2pResult<Endpoint>> bind(boost::asio::any_io_executor executor,
                                             EndpointOptions options = {});

  Endpoint() = default;
  Endpoint(Endpoint&&) noexcept = default;
  Endpoint& operator=(Endpoint&& other) noexcept;
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  ~Endpoint();

  // Connects to the record's direct addresses in order, offering exactly
  // `alpn`; succeeds when the handshake is confirmed, i.e. the peer accepted
  // this side too. When the record lists a relay, a second path races the
  // direct ones: after a head start of 250 ms (at once when every direct
  // address failed, or the record has none) it allocates on that relay with
  // this endpoint's credentials for it and dials the peer's relayed address.
  // The first confirmed handshake wins; the other path is abandoned.
  //
  // Failures, each a fixed text or a fixed part with <variable parts>:
  //  - before any address is tried: "endpoint closed",
  //    "alpn must be 1 to 255 bytes", "address record has no address" (a
  //    record of an identifier alone without lookup settings, or a record
  //    found that lists no address), a failed lookup's "lookup of <name>:
  //    <cause>" (see lookup_address_record);
  //  - the dial's own socket and state: "cannot open udp socket: <system reason>",
  //    "cannot reach <addr>: <system reason>", "quic setup failed: <quic error>",
  //    "tls setup failed: <tls error>";
  //  - no answer: "connection refused by <addr> (nothing listens there)",
  //    "handshake timed out: no answer from <addr> within <N> ms";
  //  - the peer's identity, checked here: "server key mismatch: got <hex>
  //    expected <hex>", "peer sent no certificate", "peer certificate
  //    unreadable", "peer key is not an ed25519 key";
  //  - the handshake refused or broken: "handshake refused by peer: <alert
  //    name> (tls alert <N>)" (e.g. the peer does not accept `alpn` or this
  //    side's certificate), "tls handshake failed: <alert name>",
  //    "handshake failed: peer does not speak quic version 1",
  //    "connection closed by peer: <code N "reason" | transport error ...>",
  //    "connection lost: dropped by quic stack", "connection failed: <quic error>";
  //  - "endpoint closed" when this endpoint closes meanwhile (no further
  //    address is tried);
  //  - "operation cancelled" when the caller cancels (no further address is
  //    tried).
  //  - through a relay: "no credentials for relay <addr> (set DEVLINK_RELAY)",
  //    "relay <addr> is unreachable (nothing listens there)", "relay <addr>
  //    did not answer within N ms", "relay <addr> refused the credentials of
  //    user "<name>" (error 401 ...)", "relay <addr> refused ...: error <N>
  //    <reason>"; a failure of the handshake through it as
  //    "via relay <addr>: <text>".
  // With several paths and none connecting, each tried address's text as
  // "<addr>: <text>" and the relay's text, joined by "; ".
  Awaitable<P2pResult<Connection>> dial(AddressRecord peer, std::string alpn);

  // Waits for the next incoming connection whose handshake completed.
  // Fails with "endpoint accepts no protocols" when bound without ALPNs.
  Awaitable<P2pResult<Connection>> accept();

  // Closes every connection (application code 0, empty reason), waits for
  // them to drain (three probe timeouts, at most one second), then closes the
  // sockets. Later operations fail with "endpoint closed".
  Awaitable<void> close();

  const EndpointId& id() const;
  // Where the endpoint can be dialled, each address with the bound port.
  // Bound to a concrete address: that address alone. Bound to an unspecified
  // address (0.0.0.0 or ::): the unicast addresses of that family of every
  // interface that is up, in the system's order, each once, without
  // link-local ones, at most 16, the loopback ones last. The family's
  // loopback address is added when the system lists no loopback address or
  // cannot list them at all, so the endpoint stays dialable from this machine.
  // Relays appear as their allocations are made, and go when one is lost: a
  // copy, safe from any thread.
  AddressRecord address_record() const;
  bool valid() const { return core_ != nullptr; }

 private:
  explicit Endpoint(std::shared_ptr<detail::EndpointCore> core);
  void release();
  std::shared_ptr<detail::EndpointCore> core_;
};

}  // namespace devlink::p2p
