#pragma once
// One QUIC connection: the coordinator of its pieces. Everything here runs on
// the endpoint's executor, called by the handles directly.
//
// Pieces, one file each:
//   session.cpp        ngtcp2 + GnuTLS set-up and their callbacks
//   conn_state.cpp     the drive loop: datagrams in, timers, send passes
//   packet_writer.*    packets out: batching, segmentation, a full socket
//   conn_close.cpp     every way a connection ends, one error sink
//   close_state.*      the phases of an ending connection (no I/O)
//   conn_streams.cpp   stream operations and their ngtcp2 events
//   stream_buffers.*   stream data and flow credit (no I/O)
// Callbacks only record (copy bytes, set flags, set the results of waiting
// callers, who resume once the state machine has returned; see op.hpp);
// packets are written only by a pass.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "clock.hpp"
#include "close_state.hpp"
#include "devlink/p2p/close_info.hpp"
#include "devlink/p2p/endpoint.hpp"
#include "limits.hpp"
#include "op.hpp"
#include "packet_writer.hpp"
#include "receive_hook.hpp"
#include "socket.hpp"
#include "stream_state.hpp"
#include "tls.hpp"

namespace devlink::p2p::detail {

class ConnState;
class EndpointCore;
struct SessionCallbacks;

using ConnResult = P2pResult<std::shared_ptr<ConnState>>;
using StreamResult = P2pResult<std::shared_ptr<StreamState>>;

class ConnState final : public std::enable_shared_from_this<ConnState>,
                        public DatagramReceiver,
                        private PacketWriter::Host {
 public:
  // `scratch` is the endpoint's packet buffer, shared by its connections (one
  // thread, one send pass at a time).
  ConnState(const Executor& executor, std::weak_ptr<EndpointCore> endpoint,
            std::shared_ptr<UdpSocket> socket, std::shared_ptr<Credentials> credentials,
            const EndpointOptions& options, bool client,
            std::shared_ptr<std::vector<std::uint8_t>> scratch, std::shared_ptr<WakeList> wakes);
  ~ConnState();
  ConnState(const ConnState&) = delete;
  ConnState& operator=(const ConnState&) = delete;

  // Set-up (session.cpp), before the connection is shared.
  P2pResult<bool> init_client(const SocketAddress& remote, const std::string& alpn,
                              const EndpointId& expected);
  P2pResult<bool> init_server(const ngtcp2_path& path, const ngtcp2_pkt_hd& header,
                              const std::vector<std::string>& alpns,
                              const std::uint8_t* reset_secret,
                              const ngtcp2_cid* retry_original_dcid = nullptr);

  // Drive loop.
  boost::asio::awaitable<void> read_loop(std::shared_ptr<ConnState> self);
  void on_datagram(const Datagram& datagram, const std::uint8_t* data) final;
  // Starts a dial: `op` completes when the handshake is confirmed. With
  // `hold`, the first packet waits for resume_dial() (the path through a
  // relay is still being made).
  void start_dial(OpPtr<ConnResult> op, bool hold = false);
  void resume_dial();
  // The path under a dial failed: the dial fails with `failure`.
  void abandon_dial(P2pError failure);
  // The dial's caller gave up (its op completes as cancelled): end at once.
  void cancel_dial();

  // Application side. An operation that can finish now returns its result;
  // an empty one means the caller waits: for a stream operation, in the
  // stream's own slot (armed by the caller right after), otherwise in a
  // queued waiter handed to the matching queueing call.
  std::optional<StreamResult> open_bi_now();
  void open_bi(OpPtr<StreamResult> op);
  std::optional<StreamResult> accept_bi_now();
  void accept_bi(OpPtr<StreamResult> op);
  std::optional<P2pResult<CloseInfo>> closed_now() const;
  void closed(OpPtr<P2pResult<CloseInfo>> op);
  // `failure` is what pending operations fail with (default: the close's own).
  void close_app(std::uint64_t code, std::string_view reason, std::optional<P2pError> failure = {});
  std::optional<IoResult> read(StreamState& s, std::span<std::uint8_t> buffer);
  std::optional<IoResult> write(StreamState& s, std::span<const std::uint8_t> bytes, bool fin);
  IoResult finish(StreamState& s);
  std::optional<IoResult> acknowledged(StreamState& s);
  void drop_send(const std::shared_ptr<StreamState>& s);
  // Stops the peer's sending with `stop_code` when the stream is still open.
  void drop_recv(const std::shared_ptr<StreamState>& s, std::uint64_t stop_code);
  // Ends the connection now, without a closing period (endpoint dropped).
  void abort_now();

  // Filled before the connection is handed out, constant afterwards.
  const EndpointId& peer_id() const { return peer_id_; }
  const std::string& alpn() const { return alpn_; }
  const SocketAddress& remote() const { return remote_; }
  // What the connection's operations fail with once it has ended.
  P2pError failure() const { return close_.failure(); }
  const Executor& executor() const { return executor_; }
  // The endpoint's wake list, where this connection's waiters are queued.
  WakeList& wakes() const { return *wakes_; }
  // Connection ids registered with the endpoint (server side).
  const std::vector<std::string>& cids() const { return cids_; }

 private:
  friend struct SessionCallbacks;

  // Set-up (session.cpp).
  P2pResult<bool> init_tls(bool server, const std::vector<std::string>& alpns);
  void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params);
  int verify_peer(gnutls_session_t session);
  int check_alpn(gnutls_session_t session);
  int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len);
  int on_remove_cid(const ngtcp2_cid* cid);

  // Drive loop (conn_state.cpp).
  void after_events();
  void handle_expiry();
  void arm_timer();
  // The timer's end, or a due expiry's turn: handles what is due, arms again.
  void on_wake();
  std::uint64_t next_expiry() const;
  void schedule_send();
  // A caller started a stream operation: a waiting send pass lets it and
  // its like go first (see run_posted_send_pass).
  void note_caller_activity();
  // `lead` moves the time ngtcp2 is given for the pass into the future.
  void send_pass(std::chrono::nanoseconds lead = {});
  void post_send_pass();
  void run_posted_send_pass();
  std::uint64_t idle_deadline() const;
  // The time given to ngtcp2: the clock plus `lead`, never earlier than a
  // time given before (ngtcp2 refuses a clock that goes back, and the pass
  // before a close is given a time ahead).
  std::uint64_t quic_now(std::chrono::nanoseconds lead = {});
  // Streams whose end a received STOP_SENDING may have settled: a send pass
  // asks ngtcp2 about them (see PacketWriter::probe).
  void probe_stopped_streams();

  // PacketWriter::Host
  void stream_write_shut(StreamState& s) override;
  void socket_refused() override;
  void socket_writable() override;
  std::shared_ptr<void> keep_alive() override;

  // Ending (conn_close.cpp).
  // The one sink of transport errors: ngtcp2 error `liberr` ends the
  // connection with a CONNECTION_CLOSE carrying it.
  void fail_transport(int liberr);
  void close_with(const ngtcp2_ccerr& ccerr, CloseInfo info, P2pError failure);
  void handle_read_error(int rv);
  // Ends without a close to exchange; `failure` defaults to the close's own.
  void end_lost(std::string reason, std::optional<P2pError> failure = {});
  void end_unreachable();
  CloseState::Clock::time_point linger_deadline() const;
  void apply(CloseState::Step step);
  void fail_all();
  P2pError dial_failure(const CloseInfo& info) const;
  bool open() const { return close_.phase() == Phase::Open; }

  // Streams (conn_streams.cpp).
  int on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                          std::size_t size);
  int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t size);
  int on_stream_open(std::int64_t id);
  int on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code);
  int on_stream_reset(std::int64_t id, std::uint64_t code);
  int on_extend_stream_data(std::int64_t id);
  // Each X_outcome/progress tells the result of the stream's operation when
  // it is settled; the matching call completes a waiting caller with it.
  std::optional<IoResult> read_outcome(StreamState& s);
  void complete_reader(StreamState& s);
  std::optional<IoResult> ack_outcome(StreamState& s, const P2pError& closed);
  void settle_ack(StreamState& s, const P2pError& closed = p2p_error(errc::stream_closed));
  std::optional<IoResult> write_progress(StreamState& s);
  void pump_writer(StreamState& s);
  void open_waiting_streams();
  std::shared_ptr<StreamState> stream(std::int64_t id);
  // Gives `n` consumed bytes of stream `id` back to the peer's windows (the
  // stream's own only while ngtcp2 still knows it).
  void return_credit(std::int64_t id, std::size_t n, bool stream_window = true);

  const Executor executor_;
  const std::shared_ptr<WakeList> wakes_;
  std::weak_ptr<EndpointCore> endpoint_;
  std::shared_ptr<UdpSocket> socket_;
  // The endpoint's receive hook (options.receive_hook), kept while the
  // connection lives; null in production.
  const std::shared_ptr<ReceiveHook> hook_;
  std::shared_ptr<Credentials> credentials_;
  const std::chrono::milliseconds handshake_timeout_;
  const std::chrono::milliseconds idle_timeout_;
  const bool client_;

  // Session (owned; freed in the destructor).
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  const std::uint8_t* reset_secret_ = nullptr;
  std::array<std::uint8_t, 32> own_reset_secret_{};
  std::optional<EndpointId> expected_peer_;
  std::optional<P2pError> verify_error_;  // why the peer's certificate was refused
  std::vector<std::string> accept_alpns_;
  EndpointId peer_id_;
  std::string alpn_;
  SocketAddress remote_;
  std::vector<std::string> cids_;
  // Set by callbacks, acted on after the packet was read.
  bool handshake_completed_ = false, handshake_confirmed_ = false, streams_extended_ = false,
       stateless_reset_ = false;

  CloseState close_;
  std::string close_reason_;  // ngtcp2 keeps a pointer to it while closing
  OpPtr<ConnResult> dial_op_;
  std::vector<OpPtr<P2pResult<CloseInfo>>> closed_waiters_;

  std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> incoming_;
  std::deque<OpPtr<StreamResult>> open_waiters_, accept_waiters_;

  PacketWriter writer_;
  boost::asio::steady_timer timer_;
  std::uint64_t armed_expiry_ = UINT64_MAX;
  bool expiry_posted_ = false;       // a due expiry waits for its turn
  std::uint64_t last_ts_ = 0;        // ns; the latest time ngtcp2 was given
  std::uint64_t last_received_ = 0;  // ns; when a packet of the peer was last read
  bool send_posted_ = false;
  bool callers_since_posted_ = false;  // callers started stream operations while a pass waited
  int deferrals_ = 0;                  // times the waiting pass went behind newer work
  std::uint64_t send_asked_at_ = 0;    // when the waiting pass was first asked for
};

std::string describe_transport_code(std::uint64_t code);

}  // namespace devlink::p2p::detail
