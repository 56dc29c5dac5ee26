// The drive loop of one connection: datagrams in, then the events they caused
// acted on, then one send pass; the timer for ngtcp2's expiry, the idle
// deadline and the end of a closing period.

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>

#include "conn_state.hpp"
#include "endpoint_core.hpp"

namespace devlink::p2p::detail {

using namespace std::chrono;

namespace {
constexpr std::uint64_t kMaxSendWaitNs =
    static_cast<std::uint64_t>(nanoseconds(Limits::kMaxSendWait).count());
}  // namespace

boost::asio::awaitable<void> ConnState::read_loop(std::shared_ptr<ConnState> self) {
  (void)self;  // keeps this connection alive while its socket is read
  auto socket = socket_;
  auto batch = std::make_unique<ReceiveBatch>(Limits::kConnReceiveBatch);
  for (;;) {
    auto [ec] = co_await socket->socket.async_wait(asio::ip::udp::socket::wait_read,
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !socket->socket.is_open() ||
        close_.phase() == Phase::Closed) {
      co_return;
    }
    WakeScope scope(wakes_);  // callers woken by these datagrams resume once they are read
    for (int i = 0; i < Limits::kReceiveBatchesPerWake; ++i) {
      int err = socket->receive_batch(*batch);
      if (err == EINTR) continue;
      if (err == ECONNREFUSED) {
        end_unreachable();
        co_return;
      }
      if (err != 0) break;  // EAGAIN, or an error the next wake-up reports again
      for (std::size_t k = 0; k < batch->size(); ++k) {
        hand_on(hook_.get(), *this, (*batch)[k], batch->data(k));
        if (close_.phase() == Phase::Closed) co_return;
      }
    }
  }
}

void ConnState::start_dial(OpPtr<ConnResult> op, bool hold) {
  dial_op_ = std::move(op);
  if (!hold) send_pass();
}

void ConnState::resume_dial() {
  if (close_.phase() == Phase::Handshaking) send_pass();
}

void ConnState::abandon_dial(P2pError failure) {
  if (close_.phase() != Phase::Handshaking) return;
  std::string reason = failure.text;
  end_lost(std::move(reason), std::move(failure));
}

void ConnState::cancel_dial() {
  dial_op_.reset();
  abort_now();
}

void ConnState::on_datagram(const Datagram& d, const std::uint8_t* data) {
  if (close_.phase() == Phase::Closed || close_.phase() == Phase::Draining) return;
  if (close_.phase() == Phase::Closing) {
    // Anything from the peer in the closing period gets our close again.
    const auto& packet = close_.close_packet();
    if (!packet.empty()) socket_->send(close_.close_path(), packet.data(), packet.size());
    return;
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_init(&ps, d.local.data(), static_cast<ngtcp2_socklen>(d.local.size()),
                           d.remote.data(), static_cast<ngtcp2_socklen>(d.remote.size()), nullptr);
  ngtcp2_pkt_info pi{};
  const std::uint64_t now = quic_now();
  int rv = ngtcp2_conn_read_pkt(conn_, &ps.path, &pi, data, d.size, now);
  if (rv != 0) {
    handle_read_error(rv);
    return;
  }
  last_received_ = now;
  after_events();
  probe_stopped_streams();
  schedule_send();
}

void ConnState::after_events() {
  if (close_.phase() == Phase::Handshaking && handshake_completed_ && !client_) {
    close_.opened();
    if (auto ep = endpoint_.lock()) ep->on_established(shared_from_this());
  }
  if (close_.phase() == Phase::Handshaking && handshake_confirmed_ && client_) {
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(tls_, &selected) == 0) {
      alpn_.assign(reinterpret_cast<const char*>(selected.data), selected.size);
    }
    close_.opened();
    if (dial_op_) {
      dial_op_->complete(shared_from_this());
      dial_op_.reset();
    }
  }
  if (streams_extended_) {
    streams_extended_ = false;
    open_waiting_streams();
  }
}

std::uint64_t ConnState::idle_deadline() const {
  // ngtcp2 restarts its idle timer when a keep-alive ping leaves, so a
  // silent peer would be noticed only after the idle timeout plus the ping
  // interval. Counted here from the peer's last packet instead.
  if (!open() || last_received_ == 0) return UINT64_MAX;
  return last_received_ + static_cast<std::uint64_t>(nanoseconds(idle_timeout_).count());
}

void ConnState::handle_expiry() {
  if (close_.lingering()) {
    apply(close_.expire());
    return;
  }
  if (!close_.live()) return;
  const std::uint64_t now = quic_now();
  if (now >= idle_deadline()) {
    end_lost("idle timeout");
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv == 0) {
    send_pass();
    return;
  }
  const bool handshaking = close_.phase() == Phase::Handshaking;
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT || (rv == NGTCP2_ERR_IDLE_CLOSE && handshaking)) {
    end_lost("handshake timed out",
             p2p_error(errc::handshake_timed_out,
                       "handshake timed out: no answer from " + format_socket_address(remote_) +
                           " within " + std::to_string(handshake_timeout_.count()) + " ms"));
  } else if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    end_lost("idle timeout");
  } else {
    fail_transport(rv);
  }
}

std::uint64_t ConnState::next_expiry() const {
  if (close_.lingering()) {
    return static_cast<std::uint64_t>(
        duration_cast<nanoseconds>(close_.deadline().time_since_epoch()).count());
  }
  return std::min(ngtcp2_conn_get_expiry(conn_), idle_deadline());
}

std::uint64_t ConnState::quic_now(std::chrono::nanoseconds lead) {
  last_ts_ = std::max(last_ts_, now_ns() + static_cast<std::uint64_t>(lead.count()));
  return last_ts_;
}

void ConnState::arm_timer() {
  if (close_.phase() == Phase::Closed) return;
  std::uint64_t expiry = next_expiry();
  if (expiry <= now_ns()) {
    // Often due already when a pass ends (the pacer's next send time at
    // loopback rates is microseconds away): handled on the executor's next
    // turn, without the system timer, whose re-arming on every pass costs
    // a timer update and a wake-up of its own.
    if (expiry_posted_) return;
    expiry_posted_ = true;
    asio::post(executor_, [self = shared_from_this()] {
      WakeScope scope(self->wakes_);
      self->expiry_posted_ = false;
      self->on_wake();
    });
    return;
  }
  // A wait that ends no later than needed stays: re-arming costs a timer
  // update (and a cancelled handler) on nearly every packet, as the loss and
  // idle timers move forward. An early wake-up just arms again.
  if (expiry >= armed_expiry_) return;
  armed_expiry_ = expiry;
  timer_.expires_at(
      steady_clock::time_point(duration_cast<steady_clock::duration>(nanoseconds(expiry))));
  timer_.async_wait([self = shared_from_this(), expiry](boost::system::error_code ec) {
    if (ec || self->armed_expiry_ != expiry) return;
    WakeScope scope(self->wakes_);
    self->armed_expiry_ = UINT64_MAX;
    self->on_wake();
  });
}

void ConnState::on_wake() {
  if (close_.phase() == Phase::Closed) return;
  if (now_ns() >= next_expiry()) handle_expiry();
  arm_timer();
}

void ConnState::schedule_send() {
  if (!close_.live() || send_posted_) return;
  send_posted_ = true;
  deferrals_ = 0;
  send_asked_at_ = now_ns();
  post_send_pass();
}

void ConnState::note_caller_activity() {
  // One stream has nobody to share its packets with: its acknowledgements
  // and data go at once.
  if (send_posted_ && streams_.size() > 1) callers_since_posted_ = true;
}

void ConnState::post_send_pass() {
  // A turn of its own: the callers this turn woke (the wake list runs when
  // the turn ends) start their next operations first, so the stream's end
  // after its bytes, or another stream's request, shares the packets.
  asio::post(executor_, [self = shared_from_this()] {
    WakeScope scope(self->wakes_);
    self->run_posted_send_pass();
  });
}

void ConnState::run_posted_send_pass() {
  // Callers woken by the same datagrams (many streams in flight) reach their
  // next write some turns apart. While each turn still brings callers'
  // stream operations, the pass goes behind them again, a bounded number of
  // times and for a bounded time, so their bytes share packets instead of
  // leaving one stream per packet. A lone exchange has nothing behind it and
  // goes at once; datagrams, acknowledgements and credit alone never wait.
  if (callers_since_posted_ && deferrals_ < Limits::kMaxSendDeferrals && close_.live() &&
      now_ns() - send_asked_at_ < kMaxSendWaitNs) {
    callers_since_posted_ = false;
    ++deferrals_;
    post_send_pass();
    return;
  }
  send_posted_ = false;
  callers_since_posted_ = false;
  send_pass();
}

void ConnState::send_pass(std::chrono::nanoseconds lead) {
  if (!close_.live()) return;
  switch (writer_.write(conn_, quic_now(lead))) {
    case PacketWriter::Outcome::Done:
      break;
    case PacketWriter::Outcome::More:
      schedule_send();
      break;
    case PacketWriter::Outcome::Refused:
      end_unreachable();
      return;
    case PacketWriter::Outcome::Failed:
      fail_transport(writer_.error());
      return;
  }
  arm_timer();
}

void ConnState::socket_refused() {
  end_unreachable();
}

void ConnState::socket_writable() {
  WakeScope scope(wakes_);
  send_pass();
}

std::shared_ptr<void> ConnState::keep_alive() {
  return shared_from_this();
}

}  // namespace devlink::p2p::detail
