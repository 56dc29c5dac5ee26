// One QUIC connection: ngtcp2 + GnuTLS state, its drive loop and its streams.
// Callbacks only record (copy bytes, set flags, complete waiting operations,
// whose results are posted elsewhere); packets are written only by flush().

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>

#include "core.hpp"

namespace devlink::p2p::detail {

using namespace std::chrono;

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

namespace {

constexpr std::size_t TX_BUFFER = 64 * 1024;
constexpr std::size_t MAX_VECS = 16;
// Bytes of packets sent in one call: under the 65507 bytes of a UDP datagram,
// the limit for a segmented send too.
constexpr std::size_t MAX_BATCH = 65000;
constexpr int MAX_WRITES_PER_FLUSH = 2048;
// Turns a parked flush waits at most for handlers that have not returned.
constexpr int MAX_FLUSH_TURNS = 8;

ConnState* from(void* user_data) { return static_cast<ConnState*>(user_data); }

IoResult io_fail(std::string text, std::size_t transferred = 0) {
  return fail(IoError{IoErrorKind::Other, std::move(text), transferred});
}

int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t size, void* ud, void*) {
  return from(ud)->on_recv_stream_data(flags, id, data, size);
}
int cb_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t size, void* ud,
             void*) {
  return from(ud)->on_acked(id, offset, size);
}
int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* ud) { return from(ud)->on_stream_open(id); }
int cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                    void* ud, void*) {
  return from(ud)->on_stream_close(flags, id, code);
}
int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud,
                    void*) {
  return from(ud)->on_stream_reset(id, code);
}
int cb_extend_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  return from(ud)->on_extend_stream_data(id);
}
int cb_extend_streams(ngtcp2_conn*, std::uint64_t, void* ud) {
  from(ud)->streams_extended = true;
  return 0;
}
int cb_handshake_completed(ngtcp2_conn*, void* ud) {
  from(ud)->handshake_completed = true;
  return 0;
}
int cb_handshake_confirmed(ngtcp2_conn*, void* ud) {
  from(ud)->handshake_confirmed = true;
  return 0;
}
int cb_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  from(ud)->stateless_reset = true;
  return 0;
}
void cb_rand(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, size);
}
int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* ud) {
  return from(ud)->on_new_cid(cid, token, len);
}
int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  return from(ud)->on_remove_cid(cid);
}
ngtcp2_conn* cb_get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnState*>(ref->user_data)->conn();
}
ConnState* from_session(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return static_cast<ConnState*>(ref->user_data);
}
int cb_verify(gnutls_session_t session) { return from_session(session)->verify_peer(session); }
int cb_client_hello(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  return from_session(session)->check_alpn(session);
}

ngtcp2_callbacks make_callbacks(bool client) {
  ngtcp2_callbacks cb{};
  if (client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  cb.handshake_completed = cb_handshake_completed;
  cb.handshake_confirmed = cb_handshake_confirmed;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.extend_max_stream_data = cb_extend_stream_data;
  cb.extend_max_local_streams_bidi = cb_extend_streams;
  cb.recv_stateless_reset = cb_stateless_reset;
  return cb;
}

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

std::uint64_t ns(milliseconds d) { return static_cast<std::uint64_t>(duration_cast<nanoseconds>(d).count()); }

}  // namespace

std::string describe_transport_code(std::uint64_t code) {
  if (code >= 0x100 && code <= 0x1ff) {
    unsigned alert = static_cast<unsigned>(code - 0x100);
    return "tls alert " + std::to_string(alert) + " (" + alert_name(alert) + ")";
  }
  const char* name = nullptr;
  switch (code) {
    case 0x0: name = "no error"; break;
    case 0x1: name = "internal error"; break;
    case 0x2: name = "connection refused"; break;
    case 0x3: name = "flow control error"; break;
    case 0x4: name = "stream limit error"; break;
    case 0x7: name = "frame encoding error"; break;
    case 0x8: name = "transport parameter error"; break;
    case 0xa: name = "protocol violation"; break;
    case 0xc: name = "application error before handshake"; break;
    default: break;
  }
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(code));
  return std::string("transport error ") + hex + (name ? std::string(" (") + name + ")" : "");
}

// ---------------------------------------------------------------- setup

ConnState::ConnState(const Strand& strand, std::weak_ptr<EndpointCore> endpoint,
                     std::shared_ptr<UdpSocket> socket, std::shared_ptr<Credentials> credentials,
                     const EndpointOptions& options, bool client)
    : strand(strand),
      endpoint_(std::move(endpoint)),
      socket_(std::move(socket)),
      credentials_(std::move(credentials)),
      client_(client),
      timer_(strand),
      tx_buffer_(TX_BUFFER) {
  options_.handshake_timeout = options.handshake_timeout;
  options_.idle_timeout = options.idle_timeout;
  ngtcp2_path_storage_zero(&close_path_);
  ngtcp2_path_storage_zero(&pending_path_);
}

void ConnState::attach_gate() {
  // Called from a returning handler, on the caller's executor: joins the
  // strand (inline when it is free on this thread).
  gate_->resume = [weak = weak_from_this(), strand = strand] {
    asio::dispatch(strand, [weak] {
      if (auto self = weak.lock()) self->run_flush();
    });
  };
}

ConnState::~ConnState() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

void ConnState::fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();
  // Before the first RTT sample ngtcp2 paces as if the RTT were this; the
  // default (333 ms) stalls a loopback handshake by ~20 ms.
  settings.initial_rtt = ns(Limits::INITIAL_RTT);
  settings.handshake_timeout = ns(options_.handshake_timeout);
  settings.max_window = Limits::MAX_CONN_WINDOW;
  settings.max_stream_window = Limits::MAX_STREAM_WINDOW;
  ngtcp2_transport_params_default(&params);
  params.initial_max_data = Limits::CONN_WINDOW;
  params.initial_max_stream_data_bidi_local = Limits::STREAM_WINDOW;
  params.initial_max_stream_data_bidi_remote = Limits::STREAM_WINDOW;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_streams_bidi = Limits::MAX_STREAMS_BIDI;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = ns(options_.idle_timeout);
}

P2pResult<bool> ConnState::init_tls(bool server, const std::vector<std::string>& alpns) {
  int rc = gnutls_init(&tls_, (server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT) |
                                  GNUTLS_NO_END_OF_EARLY_DATA);
  if (rc < 0) return fail(std::string("tls setup failed: ") + gnutls_strerror(rc));
  if ((rc = gnutls_priority_set_direct(tls_, PRIORITY, nullptr)) < 0) {
    return fail(std::string("tls setup failed: ") + gnutls_strerror(rc));
  }
  rc = server ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
              : ngtcp2_crypto_gnutls_configure_client_session(tls_);
  if (rc != 0) return fail(std::string("tls setup failed: cannot attach quic"));
  conn_ref_.get_conn = cb_get_conn;
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &conn_ref_);
  if ((rc = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, credentials_->get())) < 0) {
    return fail(std::string("tls setup failed: ") + gnutls_strerror(rc));
  }
  std::vector<gnutls_datum_t> protocols;
  for (const auto& a : alpns) {
    protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                         static_cast<unsigned>(a.size())});
  }
  rc = gnutls_alpn_set_protocols(tls_, protocols.data(), static_cast<unsigned>(protocols.size()),
                                 GNUTLS_ALPN_MANDATORY);
  if (rc < 0) return fail(std::string("tls setup failed: ") + gnutls_strerror(rc));
  gnutls_session_set_verify_function(tls_, cb_verify);
  if (server) {
    gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
    // GNUTLS_ALPN_MANDATORY alone lets a client that offers no ALPN through.
    gnutls_handshake_set_hook_function(tls_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                       cb_client_hello);
  }
  return true;
}

P2pResult<bool> ConnState::init_client(const SocketAddress& remote_addr, const std::string& offered,
                                       const EndpointId& expected) {
  remote = remote_addr;
  alpn = offered;
  expected_peer_ = expected;
  gnutls_rnd(GNUTLS_RND_RANDOM, own_reset_secret_.data(), own_reset_secret_.size());
  reset_secret_ = own_reset_secret_.data();
  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = 18;
  scid.datalen = Limits::CLIENT_CID_LEN;
  gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
  SocketAddress local = socket_->local();
  SocketAddress peer = remote_addr;
  ngtcp2_path path{{local.data(), static_cast<ngtcp2_socklen>(local.size())},
                   {peer.data(), static_cast<ngtcp2_socklen>(peer.size())},
                   nullptr};
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params);
  ngtcp2_callbacks cb = make_callbacks(true);
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                  &params, nullptr, this);
  if (rv != 0) return fail(std::string("quic setup failed: ") + ngtcp2_strerror(rv));
  auto tls = init_tls(false, {offered});
  if (!tls) return tls;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  ngtcp2_conn_set_keep_alive_timeout(conn_, ns(options_.idle_timeout) / 2);
  return true;
}

P2pResult<bool> ConnState::init_server(const ngtcp2_path& path, const ngtcp2_pkt_hd& header,
                                       const std::vector<std::string>& alpns,
                                       const std::uint8_t* reset_secret,
                                       const ngtcp2_cid* retry_original_dcid) {
  accept_alpns_ = alpns;
  reset_secret_ = reset_secret;
  std::memcpy(remote.data(), path.remote.addr, path.remote.addrlen);
  remote.resize(path.remote.addrlen);
  ngtcp2_cid scid{};
  scid.datalen = Limits::SERVER_CID_LEN;
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params);
  params.original_dcid = header.dcid;
  if (retry_original_dcid) {
    // After a Retry the client wrote to the Retry's id; its first id is the one in the token.
    params.original_dcid = *retry_original_dcid;
    params.retry_scid = header.dcid;
    params.retry_scid_present = 1;
    settings.token = header.token;
  }
  params.stateless_reset_token_present = 1;
  reset_token(reset_secret_, scid, params.stateless_reset_token);
  ngtcp2_callbacks cb = make_callbacks(false);
  int rv = ngtcp2_conn_server_new(&conn_, &header.scid, &scid, &path, header.version, &cb,
                                  &settings, &params, nullptr, this);
  if (rv != 0) return fail(std::string("quic setup failed: ") + ngtcp2_strerror(rv));
  auto tls = init_tls(true, accept_alpns_);
  if (!tls) return tls;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  ngtcp2_conn_set_keep_alive_timeout(conn_, ns(options_.idle_timeout) / 2);
  cids.push_back(cid_key(header.dcid.data, header.dcid.datalen));
  cids.push_back(cid_key(scid.data, scid.datalen));
  return true;
}

// ---------------------------------------------------------------- TLS hooks

int ConnState::verify_peer(gnutls_session_t session) {
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count == 0) {
    verify_error_ = "peer sent no certificate";
    return -1;
  }
  auto key = certificate_key(certs[0]);
  if (!key) {
    verify_error_ = key.error();
    return -1;
  }
  if (client_ && !key->equals_constant_time(*expected_peer_)) {
    verify_error_ = "server key mismatch: got " + key->to_string() + " expected " +
                    expected_peer_->to_string();
    return -1;
  }
  peer_id = *key;
  return 0;
}

int ConnState::check_alpn(gnutls_session_t session) {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) {
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  std::string chosen(reinterpret_cast<const char*>(selected.data), selected.size);
  if (std::find(accept_alpns_.begin(), accept_alpns_.end(), chosen) == accept_alpns_.end()) {
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  alpn = std::move(chosen);
  return 0;
}

int ConnState::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
  gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len);
  cid->datalen = len;
  if (reset_token(reset_secret_, *cid, token) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (!client_) {
    std::string key = cid_key(cid->data, cid->datalen);
    cids.push_back(key);
    if (auto ep = endpoint_.lock()) ep->register_cid(key, shared_from_this());
  }
  return 0;
}

int ConnState::on_remove_cid(const ngtcp2_cid* cid) {
  if (!client_) {
    std::string key = cid_key(cid->data, cid->datalen);
    std::erase(cids, key);
    if (auto ep = endpoint_.lock()) ep->unregister_cid(key);
  }
  return 0;
}

// ---------------------------------------------------------------- drive loop

boost::asio::awaitable<void> ConnState::read_loop(std::shared_ptr<ConnState> self) {
  (void)self;  // keeps this connection alive while its socket is read
  auto socket = socket_;
  std::vector<std::uint8_t> buffer(65536);
  for (;;) {
    auto [ec] = co_await socket->socket.async_wait(asio::ip::udp::socket::wait_read,
                                                  asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !socket->socket.is_open() ||
        phase_ == Phase::Closed) {
      co_return;
    }
    for (int i = 0; i < 64; ++i) {
      Datagram d;
      int err = socket->receive(buffer, d);
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (err == EINTR) continue;
      if (err == ECONNREFUSED) {
        std::string where = format_socket_address(remote);
        CloseInfo info{CloseInfo::Origin::Lost, false, 0, where + " unreachable"};
        finalize(info, phase_ == Phase::Handshaking
                           ? "connection refused by " + where + " (nothing listens there)"
                           : info.text());
        co_return;
      }
      if (err != 0) break;
      if (d.size > 0) on_datagram(d, buffer.data());
      if (phase_ == Phase::Closed) co_return;
    }
  }
}

void ConnState::on_datagram(const Datagram& d, const std::uint8_t* data) {
  if (phase_ == Phase::Closed || phase_ == Phase::Draining) return;
  if (phase_ == Phase::Closing) {
    // Anything from the peer in the closing period gets our close again.
    if (!close_packet_.empty()) socket_->send(close_path_.path, close_packet_.data(), close_packet_.size());
    return;
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_init(&ps, d.local.data(), static_cast<ngtcp2_socklen>(d.local.size()),
                           d.remote.data(), static_cast<ngtcp2_socklen>(d.remote.size()), nullptr);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &ps.path, &pi, data, d.size, now_ns());
  if (rv != 0) {
    handle_read_error(rv);
    return;
  }
  after_events();
  schedule_flush();
}

void ConnState::after_events() {
  if (phase_ == Phase::Handshaking && handshake_completed && !client_) {
    phase_ = Phase::Open;
    if (auto ep = endpoint_.lock()) ep->on_established(shared_from_this());
  }
  if (phase_ == Phase::Handshaking && handshake_confirmed && client_) {
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(tls_, &selected) == 0) {
      alpn.assign(reinterpret_cast<const char*>(selected.data), selected.size);
    }
    phase_ = Phase::Open;
    if (dial_op) {
      dial_op->complete(shared_from_this());
      dial_op.reset();
    }
  }
  if (streams_extended) {
    streams_extended = false;
    open_waiting_streams();
  }
}

std::string ConnState::dial_failure(const CloseInfo& info) const {
  if (info.origin == CloseInfo::Origin::Peer && !info.application && info.code >= 0x100 &&
      info.code <= 0x1ff) {
    unsigned alert = static_cast<unsigned>(info.code - 0x100);
    return "handshake refused by peer: " + alert_name(alert) + " (tls alert " +
           std::to_string(alert) + ")";
  }
  return info.text();
}

void ConnState::handle_read_error(int rv) {
  switch (rv) {
    case NGTCP2_ERR_DISCARD_PKT:
      return;
    case NGTCP2_ERR_DRAINING: {
      CloseInfo info{CloseInfo::Origin::Peer, false, 0, {}};
      if (stateless_reset) {
        info.reason = "stateless reset";
      } else {
        ngtcp2_connection_close_error e;
        ngtcp2_conn_get_connection_close_error(conn_, &e);
        info.application = e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
        info.code = e.error_code;
        if (e.reason && e.reasonlen) info.reason.assign(reinterpret_cast<const char*>(e.reason), e.reasonlen);
      }
      enter_closing(Phase::Draining, info,
                    phase_ == Phase::Handshaking ? dial_failure(info) : info.text());
      return;
    }
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      finalize({CloseInfo::Origin::Lost, false, 0, "peer does not speak quic version 1"},
               "handshake failed: peer does not speak quic version 1");
      return;
    case NGTCP2_ERR_DROP_CONN:
      finalize({CloseInfo::Origin::Lost, false, 0, "dropped by quic stack"},
               "connection lost: dropped by quic stack");
      return;
    case NGTCP2_ERR_CRYPTO: {
      std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
      send_close(ccerr);
      CloseInfo info{CloseInfo::Origin::Local, false, 0x100u + alert, {}};
      enter_closing(Phase::Closing, info,
                    !verify_error_.empty() ? verify_error_ : "tls handshake failed: " + alert_name(alert));
      return;
    }
    default: {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      send_close(ccerr);
      CloseInfo info{CloseInfo::Origin::Local, false, ccerr.error_code, {}};
      enter_closing(Phase::Closing, info, std::string("connection failed: ") + ngtcp2_strerror(rv));
      return;
    }
  }
}

void ConnState::handle_expiry() {
  if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
    finalize(*close_info_, failure_text_);
    return;
  }
  if (phase_ == Phase::Closed) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, now_ns());
  if (rv == 0) {
    flush();
    return;
  }
  bool handshaking = phase_ == Phase::Handshaking;
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT || (rv == NGTCP2_ERR_IDLE_CLOSE && handshaking)) {
    finalize({CloseInfo::Origin::Lost, false, 0, "handshake timed out"},
             "handshake timed out: no answer from " + format_socket_address(remote) + " within " +
                 std::to_string(options_.handshake_timeout.count()) + " ms");
  } else if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    CloseInfo info{CloseInfo::Origin::Lost, false, 0, "idle timeout"};
    finalize(info, info.text());
  } else {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    send_close(ccerr);
    CloseInfo info{CloseInfo::Origin::Local, false, ccerr.error_code, {}};
    enter_closing(Phase::Closing, info, std::string("connection failed: ") + ngtcp2_strerror(rv));
  }
}

std::uint64_t ConnState::next_expiry() const {
  if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
    return static_cast<std::uint64_t>(
        duration_cast<nanoseconds>(drain_deadline_.time_since_epoch()).count());
  }
  return ngtcp2_conn_get_expiry(conn_);
}

void ConnState::arm_timer() {
  if (phase_ == Phase::Closed) return;
  std::uint64_t expiry = next_expiry();
  // A wait that ends no later than needed stays: re-arming costs a timer
  // update (and a cancelled handler) on nearly every packet, as the loss and
  // idle timers move forward. An early wake-up just arms again.
  if (expiry >= armed_expiry_) return;
  armed_expiry_ = expiry;
  timer_.expires_at(steady_clock::time_point(duration_cast<steady_clock::duration>(nanoseconds(expiry))));
  timer_.async_wait([self = shared_from_this(), expiry](boost::system::error_code ec) {
    if (ec || self->armed_expiry_ != expiry) return;
    self->armed_expiry_ = UINT64_MAX;
    if (self->phase_ == Phase::Closed) return;
    if (now_ns() >= self->next_expiry()) self->handle_expiry();
    self->arm_timer();
  });
}

void ConnState::schedule_flush() {
  if (phase_ != Phase::Open && phase_ != Phase::Handshaking) return;
  if (flush_posted_) {
    // Parked for handlers that are gone without returning: take it back.
    if (gate_->handlers_pending() || !gate_->parked.exchange(false)) return;
  }
  flush_posted_ = true;
  post_flush(0);
}

void ConnState::post_flush(int round) {
  // Through the plain executor, then the strand: the flush goes behind
  // whatever is queued on the context now.
  asio::post(strand.get_inner_executor(), [self = shared_from_this(), round] {
    asio::dispatch(self->strand, [self, round] {
      FlushGate& gate = *self->gate_;
      if (round > 0) {
        // Parked: normally the last returning handler has run the flush by
        // now. A handler still running on another thread, or busy for long,
        // holds it for a bounded number of turns only.
        if (!gate.parked.load()) return;
        if (gate.handlers_pending() && round < MAX_FLUSH_TURNS) {
          self->post_flush(round + 1);
        } else if (gate.parked.exchange(false)) {
          self->run_flush();
        }
        return;
      }
      // While a caller this connection woke has not returned yet (its next
      // operation, say the stream's end after its bytes, may still come),
      // park: the last returning handler runs the flush, so bytes, the
      // stream's end and the peer's acknowledgement share a packet.
      if (self->phase_ == Phase::Open && gate.handlers_pending()) {
        gate.parked.store(true);
        if (gate.handlers_pending() || !gate.parked.exchange(false)) {
          self->post_flush(1);
          return;
        }
      }
      self->run_flush();
    });
  });
}

void ConnState::run_flush() {
  flush_posted_ = false;
  flush();
}

void ConnState::enqueue(const std::shared_ptr<StreamState>& s) {
  if (s->queued || s->blocked || !s->has_pending_send()) return;
  s->queued = true;
  send_queue_.push_back(s);
}

void ConnState::flush() {
  if (phase_ != Phase::Open && phase_ != Phase::Handshaking) return;
  if (send_blocked_) return;
  std::uint64_t ts = now_ns();
  const std::size_t max_packet =
      std::min(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), tx_buffer_.size());
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  bool more = false, stalled = false;
  // Packets collect in tx_buffer_ and leave together, the kernel cutting them
  // into datagrams: all of one size but the last, on one path.
  ngtcp2_path_storage batch_path;
  ngtcp2_path_storage_zero(&batch_path);
  std::size_t batch = 0, segment = 0, count = 0;
  auto send_batch = [&] {
    if (batch == 0) return true;
    bool ok = send_packets(batch_path.path, tx_buffer_.data(), batch, segment);
    batch = count = 0;
    return ok;
  };
  auto same_path = [](const ngtcp2_path& a, const ngtcp2_path& b) {
    return a.local.addrlen == b.local.addrlen && a.remote.addrlen == b.remote.addrlen &&
           std::memcmp(a.local.addr, b.local.addr, a.local.addrlen) == 0 &&
           std::memcmp(a.remote.addr, b.remote.addr, a.remote.addrlen) == 0;
  };
  for (int turn = 0;; ++turn) {
    if (batch + max_packet > std::min(tx_buffer_.size(), MAX_BATCH) && !send_batch()) {
      stalled = true;
      break;
    }
    if (phase_ == Phase::Closed) return;
    if (turn == MAX_WRITES_PER_FLUSH) {
      more = true;  // let other work run; continue in a moment
      break;
    }
    std::shared_ptr<StreamState> s;
    while (!send_queue_.empty()) {
      auto& front = send_queue_.front();
      if (front->has_pending_send() && !front->blocked) {
        s = front;
        break;
      }
      front->queued = false;
      send_queue_.pop_front();
    }
    std::int64_t sid = -1;
    ngtcp2_vec vec[MAX_VECS];
    std::size_t nvec = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    bool fin = false;
    if (s) {
      sid = s->id;
      std::uint64_t offset = s->tx_base, total = 0;
      for (auto& chunk : s->tx) {
        std::uint64_t end = offset + chunk.size;
        if (end > s->sent && nvec < MAX_VECS) {
          std::size_t skip = s->sent > offset ? static_cast<std::size_t>(s->sent - offset) : 0;
          vec[nvec++] = {chunk.data.get() + skip, chunk.size - skip};
          total += chunk.size - skip;
        }
        offset = end;
      }
      fin = s->fin_requested && !s->fin_sent && s->sent + total == s->written;
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    }
    ngtcp2_ssize accepted = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, tx_buffer_.data() + batch,
                                               max_packet, &accepted, flags, sid, vec, nvec, ts);
    if (s && accepted >= 0) {
      s->sent += static_cast<std::uint64_t>(accepted);
      if (fin && s->sent == s->written) {
        s->fin_sent = true;
        s->fin_with_data = accepted > 0;
      }
      if (s->flusher && s->sent >= s->flush_target) {
        s->flusher->complete({});
        s->flusher.reset();
      }
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->blocked = true;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        s->send_closed = true;
        if (s->send_closed_text.empty()) s->send_closed_text = "stream stopped by peer";
        pump_writer(*s);
        if (s->flusher) {
          s->flusher->complete(io_fail(s->send_closed_text));
          s->flusher.reset();
        }
        settle_ack(*s);
        continue;
      }
      send_batch();  // what ngtcp2 already counts as sent goes ahead of the close
      if (phase_ == Phase::Closed) return;
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(n), nullptr, 0);
      send_close(ccerr);
      CloseInfo info{CloseInfo::Origin::Local, false, ccerr.error_code, {}};
      enter_closing(Phase::Closing, info,
                    std::string("connection failed: ") + ngtcp2_strerror(static_cast<int>(n)));
      return;
    }
    if (n == 0) {
      stalled = s != nullptr;  // stream bytes wait for congestion window or pacing
      break;
    }
    if (s && !send_queue_.empty() && send_queue_.front() == s && send_queue_.size() > 1) {
      // Round robin between streams, one packet each.
      send_queue_.pop_front();
      send_queue_.push_back(s);
    }
    auto size = static_cast<std::size_t>(n);
    if (count > 0 && (size > segment || !same_path(ps.path, batch_path.path))) {
      // It cannot join the batch: send the batch, then start a new one.
      std::size_t at = batch;
      if (!send_batch()) {
        // The unsent batch is kept; this packet is lost to the full socket
        // buffer like any dropped datagram, and QUIC resends its frames.
        stalled = true;
        break;
      }
      if (phase_ == Phase::Closed) return;
      std::memmove(tx_buffer_.data(), tx_buffer_.data() + at, size);
    }
    if (count == 0) {
      segment = size;
      ngtcp2_path_storage_init(&batch_path, ps.path.local.addr, ps.path.local.addrlen,
                               ps.path.remote.addr, ps.path.remote.addrlen, nullptr);
    }
    batch += size;
    ++count;
    if (size < segment || count == UdpSocket::MAX_SEGMENTS) {
      if (!send_batch()) {
        stalled = true;
        break;
      }
      if (phase_ == Phase::Closed) return;
    }
  }
  if (phase_ == Phase::Closed) return;
  if (!send_batch()) stalled = true;
  if (phase_ == Phase::Closed) return;
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  if (!stalled && !more && ngtcp2_conn_get_expiry(conn_) > ts) {
    // Nothing waits for the pacer, yet the send time just recorded would
    // wake the timer a few microseconds from now for nothing. ngtcp2 drops
    // a send time this close when it handles expiry; no other timer is due
    // (checked above), so this does nothing else.
    ngtcp2_conn_handle_expiry(conn_, ts);
  }
  arm_timer();
  if (more) schedule_flush();
}

bool ConnState::send_packets(const ngtcp2_path& path, const std::uint8_t* data, std::size_t size,
                             std::size_t segment) {
  std::size_t sent = 0;
  int err = socket_->send_segments(path, data, size, segment, sent);
  if (err == 0) return true;
  if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
    // The socket buffer is full: keep what did not leave, wait until it drains.
    pending_packet_.assign(data + sent, data + size);
    pending_segment_ = segment;
    ngtcp2_path_storage_init(&pending_path_, path.local.addr, path.local.addrlen, path.remote.addr,
                             path.remote.addrlen, nullptr);
    send_blocked_ = true;
    socket_->socket.async_wait(asio::ip::udp::socket::wait_write,
                               [self = shared_from_this()](boost::system::error_code ec) {
                                 self->send_blocked_ = false;
                                 if (ec || self->phase_ == Phase::Closed) return;
                                 std::vector<std::uint8_t> packet = std::move(self->pending_packet_);
                                 self->pending_packet_.clear();
                                 if (!self->send_packets(self->pending_path_.path, packet.data(),
                                                         packet.size(), self->pending_segment_)) {
                                   return;
                                 }
                                 self->flush();
                               });
    return false;
  }
  if (err == ECONNREFUSED && socket_->connected()) {
    std::string where = format_socket_address(remote);
    CloseInfo info{CloseInfo::Origin::Lost, false, 0, where + " unreachable"};
    finalize(info, phase_ == Phase::Handshaking
                       ? "connection refused by " + where + " (nothing listens there)"
                       : info.text());
    return false;
  }
  return true;  // any other error: the packet counts as lost, QUIC resends
}

// ---------------------------------------------------------------- ending

void ConnState::send_close(const ngtcp2_connection_close_error& ccerr) {
  ngtcp2_path_storage_zero(&close_path_);
  ngtcp2_pkt_info pi{};
  close_packet_.resize(NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE);
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &close_path_.path, &pi,
                                                      close_packet_.data(), close_packet_.size(),
                                                      &ccerr, now_ns());
  if (n <= 0) {
    close_packet_.clear();
    return;
  }
  close_packet_.resize(static_cast<std::size_t>(n));
  socket_->send(close_path_.path, close_packet_.data(), close_packet_.size());
}

void ConnState::enter_closing(Phase phase, CloseInfo info, std::string text) {
  if (phase_ == Phase::Closed || phase_ == Phase::Closing || phase_ == Phase::Draining) return;
  if (phase == Phase::Closing && close_packet_.empty()) {
    finalize(std::move(info), std::move(text));
    return;
  }
  phase_ = phase;
  close_info_ = std::move(info);
  failure_text_ = std::move(text);
  fail_all();
  // Stay for three probe timeouts so late packets find the close (or, when
  // draining, are not answered by a stranger), but never long.
  auto linger = nanoseconds(3 * ngtcp2_conn_get_pto(conn_));
  drain_deadline_ = steady_clock::now() + std::min<nanoseconds>(linger, Limits::MAX_DRAIN);
  arm_timer();
}

void ConnState::finalize(CloseInfo info, std::string text) {
  if (phase_ == Phase::Closed) return;
  if (!close_info_) {
    close_info_ = std::move(info);
    failure_text_ = std::move(text);
  }
  phase_ = Phase::Closed;
  fail_all();
  armed_expiry_ = UINT64_MAX;
  timer_.cancel();
  if (client_) socket_->close();
  if (auto ep = endpoint_.lock()) ep->on_gone(shared_from_this());
}

void ConnState::abort_now() {
  close_app(0, {}, "endpoint closed");
  finalize({CloseInfo::Origin::Local, true, 0, {}}, "endpoint closed");
}

void ConnState::fail_all() {
  const std::string& text = failure_text_;
  if (dial_op) {
    dial_op->complete(fail(text));
    dial_op.reset();
  }
  for (auto* waiters : {&open_waiters_, &accept_waiters_}) {
    for (auto& w : *waiters) w->complete(fail(text));
    waiters->clear();
  }
  auto fail_stream = [&](StreamState& s) {
    complete_reader(s);
    if (s.writer) {
      s.writer->complete(io_fail(text, s.write_done));
      s.writer.reset();
    }
    if (s.flusher) {
      s.flusher->complete(io_fail(text));
      s.flusher.reset();
    }
    settle_ack(s);
  };
  for (auto& [id, s] : streams_) fail_stream(*s);
  for (auto& w : closed_waiters_) w->complete(*close_info_);
  closed_waiters_.clear();
}

void ConnState::close_app(std::uint64_t code, std::string_view reason, std::string text) {
  if (phase_ != Phase::Open && phase_ != Phase::Handshaking) return;
  flush();  // bytes already queued go out ahead of the close
  if (phase_ != Phase::Open && phase_ != Phase::Handshaking) return;
  close_reason_.assign(reason.substr(0, Limits::MAX_REASON));
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(close_reason_.data()), close_reason_.size());
  send_close(ccerr);
  CloseInfo info{CloseInfo::Origin::Local, true, code, close_reason_};
  if (text.empty()) text = info.text();
  enter_closing(Phase::Closing, std::move(info), std::move(text));
}

void ConnState::closed(OpPtr<P2pResult<CloseInfo>> op) {
  gate(op);
  if (close_info_) {
    op->complete(*close_info_);
  } else {
    closed_waiters_.push_back(std::move(op));
  }
}

// ---------------------------------------------------------------- streams

std::shared_ptr<StreamState> ConnState::stream(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void ConnState::return_credit(std::int64_t id, std::size_t n) {
  if (n == 0 || phase_ == Phase::Closed) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
}

void ConnState::open_bi(OpPtr<P2pResult<std::shared_ptr<StreamState>>> op) {
  gate(op);
  if (phase_ != Phase::Open) {
    op->complete(fail(failure_text_.empty() ? std::string("connection not established") : failure_text_));
    return;
  }
  open_waiters_.push_back(std::move(op));
  open_waiting_streams();
}

void ConnState::open_waiting_streams() {
  while (!open_waiters_.empty()) {
    if (open_waiters_.front()->done()) {
      open_waiters_.pop_front();
      continue;
    }
    std::int64_t id = -1;
    if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) return;  // at the peer's limit
    auto s = std::make_shared<StreamState>(id);
    streams_[id] = s;
    open_waiters_.front()->complete(s);
    open_waiters_.pop_front();
  }
}

void ConnState::accept_bi(OpPtr<P2pResult<std::shared_ptr<StreamState>>> op) {
  gate(op);
  if (!incoming_.empty()) {
    auto s = std::move(incoming_.front());
    incoming_.pop_front();
    op->complete(std::move(s));
  } else if (phase_ != Phase::Open) {
    op->complete(fail(failure_text_.empty() ? std::string("connection not established") : failure_text_));
  } else {
    accept_waiters_.push_back(std::move(op));
  }
}

int ConnState::on_stream_open(std::int64_t id) {
  auto s = std::make_shared<StreamState>(id);
  streams_[id] = s;
  while (!accept_waiters_.empty() && accept_waiters_.front()->done()) accept_waiters_.pop_front();
  if (!accept_waiters_.empty()) {
    accept_waiters_.front()->complete(s);
    accept_waiters_.pop_front();
  } else {
    incoming_.push_back(std::move(s));
  }
  return 0;
}

int ConnState::on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                                   std::size_t size) {
  auto s = stream(id);
  if (!s || s->recv_dropped) {
    return_credit(id, size);  // nobody reads these bytes; keep the windows open
    return 0;
  }
  std::size_t used = 0;
  if (s->reader && !s->reader->done() && s->rx_size == 0) {
    used = std::min(size, s->read_buffer.size() - s->read_done);
    if (used > 0) std::memcpy(s->read_buffer.data() + s->read_done, data, used);
    s->read_done += used;
    return_credit(id, used);
  }
  if (used < size) {
    s->rx.emplace_back(data + used, data + size);
    s->rx_size += size - used;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  complete_reader(*s);
  return 0;
}

void ConnState::complete_reader(StreamState& s) {
  if (!s.reader) return;
  if (s.reader->done()) {
    s.reader.reset();
    return;
  }
  std::size_t consumed = 0;
  while (s.read_done < s.read_buffer.size() && s.rx_size > 0) {
    auto& front = s.rx.front();
    std::size_t n = std::min(front.size() - s.rx_head, s.read_buffer.size() - s.read_done);
    std::memcpy(s.read_buffer.data() + s.read_done, front.data() + s.rx_head, n);
    s.read_done += n;
    s.rx_head += n;
    s.rx_size -= n;
    consumed += n;
    if (s.rx_head == front.size()) {
      s.rx.pop_front();
      s.rx_head = 0;
    }
  }
  std::size_t already = std::min(consumed, s.rx_credited);
  s.rx_credited -= already;
  std::size_t credit = consumed - already;
  if (credit > 0 && phase_ != Phase::Closed) {
    if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, credit);
    ngtcp2_conn_extend_max_offset(conn_, credit);
    schedule_flush();
  }
  std::optional<IoResult> result;
  if (s.read_done == s.read_buffer.size()) {
    result.emplace();
  } else if (s.reset_code) {
    result = io_fail("stream reset by peer: code " + std::to_string(*s.reset_code), s.read_done);
  } else if (s.fin_received) {
    result = IoResult(fail(unexpected_eof(s.read_done)));
  } else if (phase_ != Phase::Open) {
    result = io_fail(failure_text_, s.read_done);
  }
  if (result) {
    s.reader->complete(std::move(*result));
    s.reader.reset();
    s.read_buffer = {};
  }
}

void ConnState::read(const std::shared_ptr<StreamState>& s, OpPtr<IoResult> op,
                     std::span<std::uint8_t> buffer) {
  gate(op);
  if (s->reader && !s->reader->done()) {
    op->complete(io_fail("read already in progress"));
    return;
  }
  // A cancelled read gives back what it had taken: the bytes return to the
  // front of the stream, so the caller may read again after a timeout.
  op->on_cancel = [weak = std::weak_ptr<StreamState>(s)] {
    auto st = weak.lock();
    if (!st || st->read_done == 0) return;
    st->rx.emplace_front(st->read_buffer.begin(), st->read_buffer.begin() + st->read_done);
    if (st->rx.size() > 1 && st->rx_head > 0) {
      // Keep the invariant that only the front chunk has a read offset.
      auto& second = st->rx[1];
      second.erase(second.begin(), second.begin() + static_cast<std::ptrdiff_t>(st->rx_head));
    }
    st->rx_head = 0;
    st->rx_size += st->read_done;
    st->rx_credited += st->read_done;
    st->read_done = 0;
  };
  s->reader = std::move(op);
  s->read_buffer = buffer;
  s->read_done = 0;
  complete_reader(*s);
}

int ConnState::on_stream_reset(std::int64_t id, std::uint64_t code) {
  auto s = stream(id);
  if (!s) return 0;
  s->reset_code = code;
  // What was buffered will never be read; give its credit back.
  if (s->rx_size > s->rx_credited) ngtcp2_conn_extend_max_offset(conn_, s->rx_size - s->rx_credited);
  s->rx.clear();
  s->rx_head = s->rx_size = s->rx_credited = 0;
  complete_reader(*s);
  return 0;
}

int ConnState::on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code) {
  auto s = stream(id);
  streams_.erase(id);
  bool remote_stream = (id & 1) != (client_ ? 0 : 1);
  if (remote_stream) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  if (!s) return 0;
  s->closed = true;
  const bool app_error = flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET;
  const std::string closed_text = app_error ? "stream stopped by peer: code " + std::to_string(code)
                                            : std::string("stream closed");
  if (!(s->fin_sent && s->acked >= s->written) && !s->send_closed) {
    s->send_closed = true;
    s->send_closed_text = closed_text;
  }
  // A clean close means ngtcp2 saw every byte and the FIN acknowledged; this
  // also covers a lone FIN that a retransmission merged into the last data.
  if (!app_error && s->fin_sent && !s->send_closed) s->fin_acked = true;
  settle_ack(*s, closed_text);
  pump_writer(*s);
  if (s->flusher) {
    s->flusher->complete(s->send_closed ? io_fail(s->send_closed_text) : IoResult{});
    s->flusher.reset();
  }
  s->tx.clear();  // ngtcp2 holds no more pointers into it
  s->tx_base = s->written;
  if (!s->fin_received && !s->reset_code && !s->recv_dropped) {
    s->reset_code = code;
  }
  complete_reader(*s);
  return 0;
}

int ConnState::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t size) {
  auto s = stream(id);
  if (!s) return 0;
  s->acked = std::max(s->acked, offset + size);
  // ngtcp2 reports an empty range only for an acknowledged lone FIN.
  if (size == 0 || (s->fin_with_data && s->fin_sent && s->acked >= s->written)) s->fin_acked = true;
  while (!s->tx.empty() && s->tx_base + s->tx.front().size <= s->acked) {
    s->tx_base += s->tx.front().size;
    s->tx.pop_front();
  }
  pump_writer(*s);
  settle_ack(*s);
  return 0;
}

int ConnState::on_extend_stream_data(std::int64_t id) {
  auto s = stream(id);
  if (!s) return 0;
  s->blocked = false;
  enqueue(s);
  return 0;
}

void ConnState::pump_writer(StreamState& s) {
  if (!s.writer) return;
  if (s.writer->done()) {
    s.writer.reset();
    return;
  }
  if (s.send_closed || phase_ != Phase::Open) {
    s.writer->complete(io_fail(s.send_closed ? s.send_closed_text : failure_text_, s.write_done));
    s.writer.reset();
    return;
  }
  bool appended = false;
  while (s.write_done < s.write_source.size()) {
    std::uint64_t queued = s.written - s.acked;
    if (queued >= Limits::SEND_BUFFER) break;
    std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(Limits::SEND_BUFFER - queued, s.write_source.size() - s.write_done));
    if (s.tx.empty() || s.tx.back().size == s.tx.back().capacity) {
      std::size_t capacity = std::clamp<std::size_t>(n, 4096, 256 * 1024);
      s.tx.push_back({std::make_unique<std::uint8_t[]>(capacity), capacity, 0});
    }
    auto& chunk = s.tx.back();
    std::size_t k = std::min(n, chunk.capacity - chunk.size);
    std::memcpy(chunk.data.get() + chunk.size, s.write_source.data() + s.write_done, k);
    chunk.size += k;
    s.write_done += k;
    s.written += k;
    appended = true;
  }
  if (appended) {
    auto self = stream(s.id);
    if (self) enqueue(self);
    schedule_flush();
  }
  if (s.write_done == s.write_source.size()) {
    s.writer->complete({});
    s.writer.reset();
    s.write_source = {};
  }
}

void ConnState::write(const std::shared_ptr<StreamState>& s, OpPtr<IoResult> op,
                      std::span<const std::uint8_t> bytes) {
  gate(op);
  if (s->writer && !s->writer->done()) {
    op->complete(io_fail("write already in progress"));
    return;
  }
  if (s->fin_requested) {
    op->complete(io_fail("stream already finished"));
    return;
  }
  s->writer = std::move(op);
  s->write_source = bytes;
  s->write_done = 0;
  pump_writer(*s);
}

void ConnState::flush_stream(const std::shared_ptr<StreamState>& s, OpPtr<IoResult> op) {
  gate(op);
  if (s->send_closed || (phase_ != Phase::Open && s->sent < s->written)) {
    op->complete(io_fail(s->send_closed ? s->send_closed_text : failure_text_));
    return;
  }
  if (s->sent >= s->written) {
    op->complete({});
    return;
  }
  if (s->flusher && !s->flusher->done()) {
    op->complete(io_fail("flush already in progress"));
    return;
  }
  s->flusher = std::move(op);
  s->flush_target = s->written;
  enqueue(s);
  schedule_flush();
}

void ConnState::finish(const std::shared_ptr<StreamState>& s, OpPtr<IoResult> op) {
  gate(op);
  if (s->fin_requested) {
    op->complete({});
    return;
  }
  if (s->writer && !s->writer->done()) {
    op->complete(io_fail("write in progress"));
    return;
  }
  if (s->send_closed || phase_ != Phase::Open) {
    op->complete(io_fail(s->send_closed ? s->send_closed_text : failure_text_));
    return;
  }
  s->fin_requested = true;
  enqueue(s);
  schedule_flush();
  op->complete({});
}

void ConnState::acknowledged(const std::shared_ptr<StreamState>& s, OpPtr<IoResult> op) {
  gate(op);
  if (s->ack_waiter && !s->ack_waiter->done()) {
    op->complete(io_fail("acknowledgement wait already in progress"));
    return;
  }
  s->ack_waiter = std::move(op);
  settle_ack(*s);
}

void ConnState::settle_ack(StreamState& s, const std::string& closed_text) {
  if (!s.ack_waiter) return;
  if (s.ack_waiter->done()) {
    s.ack_waiter.reset();
    return;
  }
  std::optional<IoResult> result;
  // Once the half was ended and every byte acknowledged, the peer has all
  // there is: a stop, a close or a lost connection before the FIN's own
  // acknowledgement takes nothing away (a peer that read its whole answer
  // often stops the stream before the FIN arrives).
  const bool ended = phase_ != Phase::Open || s.send_closed || s.closed;
  if (s.all_acked() || (ended && s.fin_requested && s.acked >= s.written)) {
    result.emplace();
  } else if (s.send_closed) {
    result = io_fail(s.send_closed_text);
  } else if (s.closed) {
    result = io_fail(closed_text);
  } else if (phase_ != Phase::Open) {
    result =
        io_fail(failure_text_.empty() ? std::string("connection not established") : failure_text_);
  }
  if (result) {
    s.ack_waiter->complete(std::move(*result));
    s.ack_waiter.reset();
  }
}

void ConnState::drop_send(const std::shared_ptr<StreamState>& s) {
  s->send_dropped = true;
  if (s->fin_requested || s->send_closed || s->closed) return;
  s->send_closed = true;
  s->send_closed_text = "stream reset";
  settle_ack(*s);
  if (phase_ == Phase::Open) {
    ngtcp2_conn_shutdown_stream_write(conn_, s->id, SendStream::RESET_ON_DROP);
    schedule_flush();
  }
}

void ConnState::drop_recv(const std::shared_ptr<StreamState>& s) {
  s->recv_dropped = true;
  if (s->rx_size > s->rx_credited && phase_ != Phase::Closed) {
    ngtcp2_conn_extend_max_offset(conn_, s->rx_size - s->rx_credited);
  }
  s->rx.clear();
  s->rx_head = s->rx_size = s->rx_credited = 0;
  if (s->fin_received || s->reset_code || s->closed) return;
  if (phase_ == Phase::Open) {
    ngtcp2_conn_shutdown_stream_read(conn_, s->id, RecvStream::STOP_ON_DROP);
    schedule_flush();
  }
}

ConnLease::~ConnLease() {
  asio::post(conn->strand, [c = conn] { c->close_app(0, {}); });
}

}  // namespace devlink::p2p::detail
