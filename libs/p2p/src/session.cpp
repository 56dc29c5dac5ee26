// Set-up of one connection's QUIC and TLS state, and the ngtcp2 and GnuTLS
// callbacks. Callbacks only record what happened; the drive loop acts on it.

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>

#include "conn_state.hpp"
#include "endpoint_core.hpp"

namespace devlink::p2p::detail {

using namespace std::chrono;

namespace {

// Connection ids are raw bytes that may contain zeros, so the length is passed explicitly and the
// string serves only as a comparable key.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// ngtcp2 counts time in nanoseconds: 25 ms becomes 25,000,000.
std::uint64_t ns(milliseconds d) {
  return static_cast<std::uint64_t>(duration_cast<nanoseconds>(d).count());
}

}  // namespace

// Static trampolines from the C callbacks to the connection's members.
struct SessionCallbacks {
  static ConnState* from(void* user_data) { return static_cast<ConnState*>(user_data); }
  // GnuTLS callbacks take one step more than ngtcp2's. The session pointer holds the
  // ngtcp2_crypto_conn_ref that the QUIC crypto helpers expect there, and the connection is found
  // through its user_data.
  static ConnState* from_session(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    return static_cast<ConnState*>(ref->user_data);
  }

  static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t size, void* ud, void*) {
    return from(ud)->on_recv_stream_data(flags, id, data, size);
  }
  static int acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t size,
                   void* ud, void*) {
    return from(ud)->on_acked(id, offset, size);
  }
  static int stream_open(ngtcp2_conn*, std::int64_t id, void* ud) {
    return from(ud)->on_stream_open(id);
  }
  static int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                          void* ud, void*) {
    return from(ud)->on_stream_close(flags, id, code);
  }
  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                          void* ud, void*) {
    return from(ud)->on_stream_reset(id, code);
  }
  static int extend_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
    return from(ud)->on_extend_stream_data(id);
  }
  static int extend_streams(ngtcp2_conn*, std::uint64_t, void* ud) {
    from(ud)->streams_extended_ = true;
    return 0;
  }
  static int handshake_completed(ngtcp2_conn*, void* ud) {
    from(ud)->handshake_completed_ = true;
    return 0;
  }
  static int handshake_confirmed(ngtcp2_conn*, void* ud) {
    from(ud)->handshake_confirmed_ = true;
    return 0;
  }
  static int stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
    from(ud)->stateless_reset_ = true;
    return 0;
  }
  static void rand(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) {
    gnutls_rnd(GNUTLS_RND_RANDOM, dest, size);
  }
  static int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len,
                     void* ud) {
    return from(ud)->on_new_cid(cid, token, len);
  }
  static int remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    return from(ud)->on_remove_cid(cid);
  }
  // The crypto helpers call this to get from a TLS session to its QUIC connection. It reads conn_
  // at the time of the call, so conn_ has to exist before the handshake runs.
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ConnState*>(ref->user_data)->conn_;
  }
  static int verify(gnutls_session_t session) {
    return from_session(session)->verify_peer(session);
  }
  static int client_hello(gnutls_session_t session, unsigned, unsigned, unsigned,
                          const gnutls_datum_t*) {
    return from_session(session)->check_alpn(session);
  }

  // Both roles share one table except for the start: a client creates its Initial keys itself and
  // may be sent a Retry, while a server derives them from the client's first packet. The entries
  // with the ngtcp2_crypto prefix come from the helper library; the others lead to the trampolines
  // above.
  static ngtcp2_callbacks make(bool client) {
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
    cb.rand = rand;
    cb.get_new_connection_id = new_cid;
    cb.remove_connection_id = remove_cid;
    cb.handshake_completed = handshake_completed;
    cb.handshake_confirmed = handshake_confirmed;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked;
    cb.stream_open = stream_open;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.extend_max_stream_data = extend_stream_data;
    cb.extend_max_local_streams_bidi = extend_streams;
    cb.recv_stateless_reset = stateless_reset;
    return cb;
  }
};

// Creates neither the QUIC nor the TLS state: init_client or init_server must follow. The timeouts
// are copied out of the options because fill_settings needs them then. writer_ takes the member
// socket_, as the parameter has been moved from.
ConnState::ConnState(const Executor& executor, std::weak_ptr<EndpointCore> endpoint,
                     std::shared_ptr<UdpSocket> socket, std::shared_ptr<Credentials> credentials,
                     const EndpointOptions& options, bool client,
                     std::shared_ptr<std::vector<std::uint8_t>> scratch,
                     std::shared_ptr<WakeList> wakes)
    : executor_(executor),
      wakes_(std::move(wakes)),
      endpoint_(std::move(endpoint)),
      socket_(std::move(socket)),
      hook_(options.receive_hook),
      credentials_(std::move(credentials)),
      handshake_timeout_(options.handshake_timeout),
      idle_timeout_(options.idle_timeout),
      client_(client),
      writer_(*this, socket_, std::move(scratch)),
      timer_(executor) {}

// The QUIC connection goes first, since it holds the TLS session as its native handle. The checks
// cover a set-up that stopped early, for example when ngtcp2_conn_client_new failed and init_tls
// never ran.
ConnState::~ConnState() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

// Fills the values both roles share; init_server adds its connection ids and token afterwards. The
// initial windows are what the peer may send at first, and ngtcp2 can enlarge them up to the two
// maximum windows. With zero unidirectional streams granted, the peer can open bidirectional ones
// only.
void ConnState::fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params) {
  ngtcp2_settings_default(&settings);
  // Must come from the same clock as the timestamps given to ngtcp2 later, because its timers are
  // reckoned from this value.
  settings.initial_ts = quic_now();
  settings.initial_rtt = ns(Limits::kInitialRtt);
  settings.handshake_timeout = ns(handshake_timeout_);
  settings.max_window = Limits::kMaxConnWindow;
  settings.max_stream_window = Limits::kMaxStreamWindow;
  ngtcp2_transport_params_default(&params);
  params.initial_max_data = Limits::kConnWindow;
  params.initial_max_stream_data_bidi_local = Limits::kStreamWindow;
  params.initial_max_stream_data_bidi_remote = Limits::kStreamWindow;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_streams_bidi = Limits::kMaxStreamsBidi;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = ns(idle_timeout_);
  params.max_ack_delay = ns(Limits::kMaxAckDelay);
}

P2pResult<bool> ConnState::init_tls(bool server, const std::vector<std::string>& alpns) {
  // QUIC has no EndOfEarlyData message, hence the flag for both roles. The server flag also stops
  // GnuTLS from sending session tickets on its own.
  int rc =
      gnutls_init(&tls_, (server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT) |
                             GNUTLS_NO_END_OF_EARLY_DATA);
  if (rc < 0)
    return fail(
        p2p_error(errc::tls_failed, std::string("tls setup failed: ") + gnutls_strerror(rc)));
  // Uses the shared, already parsed priority when there is one; otherwise the PRIORITY string is
  // parsed for this session alone.
  const gnutls_priority_t priority = shared_priority();
  rc = priority ? gnutls_priority_set(tls_, priority)
                : gnutls_priority_set_direct(tls_, PRIORITY, nullptr);
  if (rc < 0) {
    return fail(
        p2p_error(errc::tls_failed, std::string("tls setup failed: ") + gnutls_strerror(rc)));
  }
  rc = server ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
              : ngtcp2_crypto_gnutls_configure_client_session(tls_);
  if (rc != 0)
    return fail(p2p_error(errc::tls_failed, std::string("tls setup failed: cannot attach quic")));
  // The session keeps the address of the member conn_ref_, so this object must stay where it is
  // while tls_ lives. Both the helper library and the two GnuTLS trampolines depend on this
  // pointer.
  conn_ref_.get_conn = SessionCallbacks::get_conn;
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &conn_ref_);
  // GnuTLS stores only a pointer to the credentials. credentials_ keeps them alive, and the
  // destructor ends the session before that member is released.
  if ((rc = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, credentials_->get())) < 0) {
    return fail(
        p2p_error(errc::tls_failed, std::string("tls setup failed: ") + gnutls_strerror(rc)));
  }
  std::vector<gnutls_datum_t> protocols;
  for (const auto& a : alpns) {
    protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                         static_cast<unsigned>(a.size())});
  }
  rc = gnutls_alpn_set_protocols(tls_, protocols.data(), static_cast<unsigned>(protocols.size()),
                                 GNUTLS_ALPN_MANDATORY);
  if (rc < 0)
    return fail(
        p2p_error(errc::tls_failed, std::string("tls setup failed: ") + gnutls_strerror(rc)));
  // Runs during the handshake once the peer's certificate has arrived; a nonzero result from
  // verify_peer ends the handshake.
  gnutls_session_set_verify_function(tls_, SessionCallbacks::verify);
  if (server) {
    // The server learns the client's id from its certificate, so a client without one cannot
    // complete the handshake.
    gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
    // GNUTLS_ALPN_MANDATORY alone lets a client that offers no ALPN through.
    gnutls_handshake_set_hook_function(tls_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                       SessionCallbacks::client_hello);
  }
  return true;
}

// Prepares a dial. The socket must already have its local address, which goes into the path, and
// the expected key is stored first because verify_peer compares against it. The QUIC connection is
// created before the TLS session and the two are then joined; on an error, what was already made
// is left to the destructor.
P2pResult<bool> ConnState::init_client(const SocketAddress& remote_addr, const std::string& offered,
                                       const EndpointId& expected) {
  remote_ = remote_addr;
  alpn_ = offered;
  expected_peer_ = expected;
  gnutls_rnd(GNUTLS_RND_RANDOM, own_reset_secret_.data(), own_reset_secret_.size());
  // A client points at its own random secret, while a server points at memory of its caller, which
  // must outlive the connection.
  reset_secret_ = own_reset_secret_.data();
  // The server has not chosen an id yet, so the client makes up a random one to write to, along
  // with the id it wants to be reached at itself.
  ngtcp2_cid dcid{}, scid{};
  dcid.datalen = 18;
  scid.datalen = Limits::kClientCidLen;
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
  ngtcp2_callbacks cb = SessionCallbacks::make(true);
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                  &params, nullptr, this);
  if (rv != 0)
    return fail(
        p2p_error(errc::setup_failed, std::string("quic setup failed: ") + ngtcp2_strerror(rv)));
  auto tls = init_tls(false, {offered});
  if (!tls) return tls;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  // A healthy but quiet peer answers a ping within the idle timeout.
  ngtcp2_conn_set_keep_alive_timeout(conn_, ns(idle_timeout_) / 2);
  return true;
}

// Prepares the answering side from a client's Initial packet. header.scid is the id to write to,
// header.dcid the one the client wrote to, and scid the server's own new id. The client's QUIC
// version is taken over.
P2pResult<bool> ConnState::init_server(const ngtcp2_path& path, const ngtcp2_pkt_hd& header,
                                       const std::vector<std::string>& alpns,
                                       const std::uint8_t* reset_secret,
                                       const ngtcp2_cid* retry_original_dcid) {
  accept_alpns_ = alpns;
  reset_secret_ = reset_secret;
  // The bytes are copied in first, then resize tells the endpoint how many count, as IPv4 and IPv6
  // addresses differ in length.
  std::memcpy(remote_.data(), path.remote.addr, path.remote.addrlen);
  remote_.resize(path.remote.addrlen);
  ngtcp2_cid scid{};
  scid.datalen = Limits::kServerCidLen;
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params);
  // The client checks these ids against what it saw. If it first wrote to A and a Retry sent it to
  // B, this packet arrives with B: original_dcid must be A and retry_scid B. Without a Retry, A is
  // simply header.dcid.
  params.original_dcid = header.dcid;
  params.original_dcid_present = 1;
  if (retry_original_dcid) {
    // After a Retry the client wrote to the Retry's id; its first id is the one in the token.
    params.original_dcid = *retry_original_dcid;
    params.retry_scid = header.dcid;
    params.retry_scid_present = 1;
    settings.token = header.token;
    settings.tokenlen = header.tokenlen;
    settings.token_type = NGTCP2_TOKEN_TYPE_RETRY;
  }
  params.stateless_reset_token_present = 1;
  // The token belongs to this scid and comes from the same secret that on_new_cid uses for later
  // ids.
  reset_token(reset_secret_, scid, params.stateless_reset_token);
  ngtcp2_callbacks cb = SessionCallbacks::make(false);
  int rv = ngtcp2_conn_server_new(&conn_, &header.scid, &scid, &path, header.version, &cb,
                                  &settings, &params, nullptr, this);
  if (rv != 0)
    return fail(
        p2p_error(errc::setup_failed, std::string("quic setup failed: ") + ngtcp2_strerror(rv)));
  auto tls = init_tls(true, accept_alpns_);
  if (!tls) return tls;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  // A healthy but quiet peer answers a ping within the idle timeout.
  ngtcp2_conn_set_keep_alive_timeout(conn_, ns(idle_timeout_) / 2);
  // The client keeps writing to the id it picked until it learns scid, so both lead here. They are
  // only recorded in cids_; unlike on_new_cid, this does not register them with the endpoint.
  cids_.push_back(cid_key(header.dcid.data, header.dcid.datalen));
  cids_.push_back(cid_key(scid.data, scid.datalen));
  return true;
}

// Identifies the peer by the key in its first certificate. Each refusal leaves its reason in
// verify_error_, since the returned -1 cannot tell them apart.
int ConnState::verify_peer(gnutls_session_t session) {
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count == 0) {
    verify_error_ = p2p_error(errc::peer_certificate_invalid, "peer sent no certificate");
    return -1;
  }
  auto key = certificate_key(certs[0]);
  if (!key) {
    verify_error_ = key.error();
    return -1;
  }
  // Only a dial has a key to expect, and init_client has set it. A server skips this test and
  // takes the presented key as the peer's id.
  if (client_ && !key->equals_constant_time(*expected_peer_)) {
    verify_error_ =
        p2p_error(errc::peer_key_mismatch, "server key mismatch: got " + key->to_string() +
                                               " expected " + expected_peer_->to_string());
    return -1;
  }
  peer_id_ = *key;
  return 0;
}

// Runs on the server after the ClientHello has been processed. With accept_alpns_ holding "a" and
// "b", a client offering "b" gets alpn_ set to "b"; one offering nothing has no selected protocol
// and is refused.
int ConnState::check_alpn(gnutls_session_t session) {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) {
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  std::string chosen(reinterpret_cast<const char*>(selected.data), selected.size);
  if (std::find(accept_alpns_.begin(), accept_alpns_.end(), chosen) == accept_alpns_.end()) {
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  alpn_ = std::move(chosen);
  return 0;
}

// ngtcp2 asks for a further id of len bytes and its reset token. Deriving the token from the
// secret and the id means it can be computed again from those two.
int ConnState::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
  gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len);
  cid->datalen = len;
  if (reset_token(reset_secret_, *cid, token) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // A dial has a socket of its own, while a server's connections share one and are told apart by
  // id. Registering needs shared_from_this, so a shared_ptr must already own this object; if the
  // endpoint is gone, the id is only recorded.
  if (!client_) {
    std::string key = cid_key(cid->data, cid->datalen);
    cids_.push_back(key);
    if (auto ep = endpoint_.lock()) ep->register_cid(key, shared_from_this());
  }
  return 0;
}

// The counterpart of on_new_cid: a retired id leaves both the connection's list and the
// endpoint's, so the two stay in step.
int ConnState::on_remove_cid(const ngtcp2_cid* cid) {
  if (!client_) {
    std::string key = cid_key(cid->data, cid->datalen);
    std::erase(cids_, key);
    if (auto ep = endpoint_.lock()) ep->unregister_cid(key);
  }
  return 0;
}

}  // namespace devlink::p2p::detail
