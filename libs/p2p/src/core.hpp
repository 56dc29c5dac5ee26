#pragma once
// The state behind the public handles. Everything here is touched on the
// endpoint's strand only; handles reach it through start_op() or a post.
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
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "devlink/p2p/address_record.hpp"
#include "devlink/p2p/close_info.hpp"
#include "devlink/p2p/endpoint.hpp"
#include "op.hpp"
#include "retry.hpp"
#include "socket.hpp"
#include "stateless_reset.hpp"
#include "tls.hpp"

namespace devlink::p2p::detail {

class ConnState;
class EndpointCore;

using ConnResult = P2pResult<std::shared_ptr<ConnState>>;

// Sizes and limits of every connection.
struct Limits {
  static constexpr std::uint64_t STREAM_WINDOW = 2 << 20;       // > one 1 MiB + 4 byte frame
  static constexpr std::uint64_t MAX_STREAM_WINDOW = 16 << 20;  // auto-tuning ceiling
  static constexpr std::uint64_t CONN_WINDOW = 16 << 20;
  static constexpr std::uint64_t MAX_CONN_WINDOW = 64 << 20;
  static constexpr std::uint64_t MAX_STREAMS_BIDI = 128;         // peer may open this many at once
  static constexpr std::uint64_t SEND_BUFFER = 4 << 20;         // queued, unacknowledged bytes per stream
  static constexpr std::size_t SERVER_CID_LEN = 18;
  static constexpr std::size_t CLIENT_CID_LEN = 17;
  static constexpr std::chrono::milliseconds INITIAL_RTT{3};
  static constexpr std::chrono::milliseconds MAX_DRAIN{1000};
  static constexpr std::size_t MAX_REASON = 1024;
  // Incoming handshakes in progress past which a new Initial gets a Retry
  // (address validation) instead of state, and the most there may be at all.
  static constexpr std::size_t RETRY_THRESHOLD = 16;
  static constexpr std::size_t MAX_HALF_OPEN = 64;
};

// A piece of the send buffer. Its memory never moves: ngtcp2 keeps pointers
// into it until the bytes are acknowledged.
struct SendChunk {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t capacity = 0;
  std::size_t size = 0;
};

class StreamState {
 public:
  explicit StreamState(std::int64_t id) : id(id) {}
  const std::int64_t id;

  // Receiving half.
  std::deque<std::vector<std::uint8_t>> rx;  // arrived, not yet read
  std::size_t rx_head = 0;                   // bytes of rx.front() already read
  std::size_t rx_size = 0;                   // bytes in rx not yet read
  std::size_t rx_credited = 0;               // leading bytes of rx whose credit was returned
  bool fin_received = false;
  std::optional<std::uint64_t> reset_code;   // RESET_STREAM from the peer
  bool recv_dropped = false;
  OpPtr<IoResult> reader;
  std::span<std::uint8_t> read_buffer;
  std::size_t read_done = 0;

  // Sending half. Offsets are stream offsets.
  std::deque<SendChunk> tx;
  std::uint64_t tx_base = 0;  // offset of tx.front()'s first byte
  std::uint64_t acked = 0, sent = 0, written = 0;
  bool fin_requested = false, fin_sent = false;
  bool send_closed = false;  // reset locally or stopped by the peer
  std::string send_closed_text;
  bool send_dropped = false;
  bool queued = false;   // in the connection's send queue
  bool blocked = false;  // out of flow-control credit
  OpPtr<IoResult> writer;
  std::span<const std::uint8_t> write_source;
  std::size_t write_done = 0;
  OpPtr<IoResult> flusher;
  std::uint64_t flush_target = 0;
  // Acknowledgement of the whole sending half. ngtcp2 reports acknowledged
  // byte ranges, not the FIN as such: fin_with_data tells that the FIN left in
  // the frame with the last byte (so every frame holding that byte carries
  // it); otherwise it left alone, and its acknowledgement comes as a range of
  // length 0.
  bool fin_with_data = false;
  bool fin_acked = false;
  OpPtr<IoResult> ack_waiter;

  bool closed = false;  // ngtcp2 is done with it

  bool has_pending_send() const {
    return !send_closed && (sent < written || (fin_requested && !fin_sent));
  }
  bool all_acked() const { return fin_sent && fin_acked && acked >= written; }
};

enum class Phase { Handshaking, Open, Closing, Draining, Closed };

class ConnState : public std::enable_shared_from_this<ConnState> {
 public:
  ConnState(const Strand& strand, std::weak_ptr<EndpointCore> endpoint,
            std::shared_ptr<UdpSocket> socket, std::shared_ptr<Credentials> credentials,
            const EndpointOptions& options, bool client);
  ~ConnState();
  ConnState(const ConnState&) = delete;
  ConnState& operator=(const ConnState&) = delete;

  P2pResult<bool> init_client(const SocketAddress& remote, const std::string& alpn,
                              const EndpointId& expected);
  P2pResult<bool> init_server(const ngtcp2_path& path, const ngtcp2_pkt_hd& header,
                              const std::vector<std::string>& alpns,
                              const std::uint8_t* reset_secret,
                              const ngtcp2_cid* retry_original_dcid = nullptr);

  boost::asio::awaitable<void> read_loop(std::shared_ptr<ConnState> self);
  void on_datagram(const Datagram& datagram, const std::uint8_t* data);
  void flush();
  void schedule_flush();
  // Once the connection is owned by a shared_ptr, before any operation.
  void attach_gate();

  // Application side.
  void open_bi(OpPtr<P2pResult<std::shared_ptr<StreamState>>> op);
  void accept_bi(OpPtr<P2pResult<std::shared_ptr<StreamState>>> op);
  void closed(OpPtr<P2pResult<CloseInfo>> op);
  // `text` is what pending operations fail with (default: the close's own text).
  void close_app(std::uint64_t code, std::string_view reason, std::string text = {});
  void read(const std::shared_ptr<StreamState>& s, OpPtr<IoResult> op, std::span<std::uint8_t> buf);
  void write(const std::shared_ptr<StreamState>& s, OpPtr<IoResult> op,
             std::span<const std::uint8_t> bytes);
  void flush_stream(const std::shared_ptr<StreamState>& s, OpPtr<IoResult> op);
  void finish(const std::shared_ptr<StreamState>& s, OpPtr<IoResult> op);
  void acknowledged(const std::shared_ptr<StreamState>& s, OpPtr<IoResult> op);
  void drop_send(const std::shared_ptr<StreamState>& s);
  void drop_recv(const std::shared_ptr<StreamState>& s);
  // Ends the connection now, without a closing period (endpoint dropped).
  void abort_now();

  // Filled before the connection is handed out, constant afterwards.
  EndpointId peer_id;
  std::string alpn;
  SocketAddress remote;
  const Strand strand;

  OpPtr<ConnResult> dial_op;
  Phase phase() const { return phase_; }
  bool is_client() const { return client_; }
  std::vector<std::string> cids;  // ids registered with the endpoint (server side)

  // ngtcp2 callbacks (static trampolines in conn_state.cpp call these).
  int on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                          std::size_t size);
  int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t size);
  int on_stream_open(std::int64_t id);
  int on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code);
  int on_stream_reset(std::int64_t id, std::uint64_t code);
  int on_extend_stream_data(std::int64_t id);
  int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len);
  int on_remove_cid(const ngtcp2_cid* cid);
  int verify_peer(gnutls_session_t session);
  int check_alpn(gnutls_session_t session);
  bool handshake_completed = false, handshake_confirmed = false, streams_extended = false,
       stateless_reset = false;

  ngtcp2_conn* conn() const { return conn_; }

 private:
  P2pResult<bool> init_tls(bool server, const std::vector<std::string>& alpns);
  void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params);
  void after_events();
  void handle_read_error(int rv);
  void handle_expiry();
  void arm_timer();
  std::uint64_t next_expiry() const;
  void post_flush(int round);
  void run_flush();
  template <class R>
  void gate(const OpPtr<R>& op) {
    op->gate = gate_;
  }
  void send_close(const ngtcp2_connection_close_error& ccerr);
  void enter_closing(Phase phase, CloseInfo info, std::string text);
  void finalize(CloseInfo info, std::string text);
  void fail_all();
  void complete_reader(StreamState& s);
  // Completes the acknowledgement waiter once the outcome is known;
  // `closed_text` is its failure once ngtcp2 is done with the stream.
  void settle_ack(StreamState& s, const std::string& closed_text = "stream closed");
  void pump_writer(StreamState& s);
  void enqueue(const std::shared_ptr<StreamState>& s);
  void open_waiting_streams();
  std::shared_ptr<StreamState> stream(std::int64_t id);
  void return_credit(std::int64_t id, std::size_t n);
  // Sends `size` bytes of packets, all `segment` bytes but the last.
  bool send_packets(const ngtcp2_path& path, const std::uint8_t* data, std::size_t size,
                    std::size_t segment);
  std::string dial_failure(const CloseInfo& info) const;

  std::weak_ptr<EndpointCore> endpoint_;
  std::shared_ptr<UdpSocket> socket_;
  std::shared_ptr<Credentials> credentials_;
  EndpointOptions options_;
  bool client_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  const std::uint8_t* reset_secret_ = nullptr;
  std::array<std::uint8_t, 32> own_reset_secret_{};

  Phase phase_ = Phase::Handshaking;
  std::optional<CloseInfo> close_info_;
  std::string failure_text_;
  std::string close_reason_;
  std::vector<std::uint8_t> close_packet_;
  ngtcp2_path_storage close_path_{};
  std::chrono::steady_clock::time_point drain_deadline_{};

  std::optional<EndpointId> expected_peer_;
  std::string verify_error_;
  std::vector<std::string> accept_alpns_;

  std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> incoming_;
  std::deque<OpPtr<P2pResult<std::shared_ptr<StreamState>>>> open_waiters_, accept_waiters_;
  std::vector<OpPtr<P2pResult<CloseInfo>>> closed_waiters_;
  std::deque<std::shared_ptr<StreamState>> send_queue_;

  boost::asio::steady_timer timer_;
  std::uint64_t armed_expiry_ = UINT64_MAX;
  bool flush_posted_ = false;
  const std::shared_ptr<FlushGate> gate_ = std::make_shared<FlushGate>();
  bool send_blocked_ = false;
  std::vector<std::uint8_t> pending_packet_;
  std::size_t pending_segment_ = 0;
  ngtcp2_path_storage pending_path_{};
  std::vector<std::uint8_t> tx_buffer_;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(const Strand& strand, EndpointOptions options, SecretKey key,
               std::shared_ptr<Credentials> credentials);

  P2pResult<bool> bind();
  void start();
  boost::asio::awaitable<void> read_loop(std::shared_ptr<EndpointCore> self);

  void dial(OpPtr<ConnResult> op, const SocketAddress& remote, const std::string& alpn,
            const EndpointId& expected);
  void accept(OpPtr<ConnResult> op);
  // graceful: closing periods, then `op` completes; otherwise everything ends now.
  void close(OpPtr<P2pResult<bool>> op, bool graceful);
  // Test seam: filters every datagram arriving at the endpoint and its dials.
  void set_receive_filter(std::function<bool(std::span<const std::uint8_t>)> accept);

  void register_cid(const std::string& cid, const std::shared_ptr<ConnState>& conn);
  void unregister_cid(const std::string& cid);
  void on_established(const std::shared_ptr<ConnState>& conn);
  void on_gone(const std::shared_ptr<ConnState>& conn);

  const Strand strand;
  const EndpointOptions options;
  const SecretKey key;
  AddressRecord record;

 private:
  void on_datagram(const Datagram& d, const std::uint8_t* data);
  void on_new_initial(const Datagram& d, const std::uint8_t* data);
  void send_stateless_reset(const Datagram& d, const ngtcp2_version_cid& vc);
  void send_reply(const Datagram& d, const std::uint8_t* packet, std::size_t size);
  void finish_close();

  std::shared_ptr<Credentials> credentials_;
  std::shared_ptr<UdpSocket> socket_;
  StatelessReset reset_;
  AddressValidation validation_;
  // Incoming connections whose handshake has not completed.
  std::unordered_set<const ConnState*> half_open_;
  // Shared with every socket of this endpoint (test seam).
  std::shared_ptr<ReceiveFilter> filter_ = std::make_shared<ReceiveFilter>();
  std::unordered_map<std::string, std::shared_ptr<ConnState>> by_cid_;
  std::set<std::shared_ptr<ConnState>> conns_;
  std::deque<std::shared_ptr<ConnState>> established_;
  std::deque<OpPtr<ConnResult>> accept_waiters_;
  bool closed_ = false;
  OpPtr<P2pResult<bool>> close_op_;
  boost::asio::steady_timer close_timer_;
};

// Held by every public handle of one connection; the last one gone closes it.
class ConnLease {
 public:
  explicit ConnLease(std::shared_ptr<ConnState> c) : conn(std::move(c)) {}
  ~ConnLease();
  ConnLease(const ConnLease&) = delete;
  ConnLease& operator=(const ConnLease&) = delete;
  const std::shared_ptr<ConnState> conn;
};

std::uint64_t now_ns();
std::string describe_transport_code(std::uint64_t code);

}  // namespace devlink::p2p::detail
