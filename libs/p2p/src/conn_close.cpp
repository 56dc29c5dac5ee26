// Every way a connection ends: the application's close, a transport error
// (one sink for all of them), the peer's close, loss. Each maps once into the
// close the peer sees and the text this side's operations fail with.

#include <algorithm>

#include "conn_state.hpp"
#include "endpoint_core.hpp"

namespace devlink::p2p::detail {

using namespace std::chrono;

std::string describe_transport_code(std::uint64_t code) {
  if (code >= 0x100 && code <= 0x1ff) {
    unsigned alert = static_cast<unsigned>(code - 0x100);
    return "tls alert " + std::to_string(alert) + " (" + alert_name(alert) + ")";
  }
  const char* name = nullptr;
  switch (code) {
    case 0x0:
      name = "no error";
      break;
    case 0x1:
      name = "internal error";
      break;
    case 0x2:
      name = "connection refused";
      break;
    case 0x3:
      name = "flow control error";
      break;
    case 0x4:
      name = "stream limit error";
      break;
    case 0x7:
      name = "frame encoding error";
      break;
    case 0x8:
      name = "transport parameter error";
      break;
    case 0xa:
      name = "protocol violation";
      break;
    case 0xc:
      name = "application error before handshake";
      break;
    default:
      break;
  }
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(code));
  return std::string("transport error ") + hex + (name ? std::string(" (") + name + ")" : "");
}

namespace {

// What operations of a connection that ended this way fail with.
P2pError close_failure(const CloseInfo& info) {
  return p2p_error(
      info.origin == CloseInfo::Origin::Lost ? errc::connection_lost : errc::connection_closed,
      info.text());
}

}  // namespace

P2pError ConnState::dial_failure(const CloseInfo& info) const {
  if (info.origin == CloseInfo::Origin::Peer && !info.application && info.code >= 0x100 &&
      info.code <= 0x1ff) {
    unsigned alert = static_cast<unsigned>(info.code - 0x100);
    return p2p_error(errc::handshake_refused, "handshake refused by peer: " + alert_name(alert) +
                                                  " (tls alert " + std::to_string(alert) + ")");
  }
  return close_failure(info);
}

CloseState::Clock::time_point ConnState::linger_deadline() const {
  // Three probe timeouts, so late packets find the close (or, when draining,
  // are not answered by a stranger), but never long.
  auto linger = nanoseconds(3 * ngtcp2_conn_get_pto(conn_));
  return steady_clock::now() + std::min<nanoseconds>(linger, Limits::kMaxDrain);
}

void ConnState::handle_read_error(int rv) {
  switch (rv) {
    case NGTCP2_ERR_DISCARD_PKT:
      return;
    case NGTCP2_ERR_DRAINING: {
      CloseInfo info{CloseInfo::Origin::Peer, false, 0, {}};
      if (stateless_reset_) {
        info.reason = "stateless reset";
        info.stateless_reset = true;
      } else {
        const ngtcp2_ccerr& e = *ngtcp2_conn_get_ccerr(conn_);
        info.application = e.type == NGTCP2_CCERR_TYPE_APPLICATION;
        info.code = e.error_code;
        if (e.reason && e.reasonlen) {
          info.reason.assign(reinterpret_cast<const char*>(e.reason), e.reasonlen);
        }
      }
      P2pError failure =
          close_.phase() == Phase::Handshaking ? dial_failure(info) : close_failure(info);
      apply(close_.peer_closed(std::move(info), std::move(failure), linger_deadline()));
      return;
    }
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      end_lost("peer does not speak quic version 1", p2p_error(errc::quic_version_mismatch));
      return;
    case NGTCP2_ERR_DROP_CONN:
      end_lost("dropped by quic stack");
      return;
    case NGTCP2_ERR_CRYPTO: {
      std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      ngtcp2_ccerr ccerr;
      ngtcp2_ccerr_default(&ccerr);
      ngtcp2_ccerr_set_tls_alert(&ccerr, alert, nullptr, 0);
      CloseInfo info{CloseInfo::Origin::Local, false, 0x100u + alert, {}};
      close_with(ccerr, std::move(info),
                 verify_error_
                     ? *verify_error_
                     : p2p_error(errc::tls_failed, "tls handshake failed: " + alert_name(alert)));
      return;
    }
    default:
      fail_transport(rv);
      return;
  }
}

void ConnState::fail_transport(int liberr) {
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  ngtcp2_ccerr_set_liberr(&ccerr, liberr, nullptr, 0);
  CloseInfo info{CloseInfo::Origin::Local, false, ccerr.error_code, {}};
  close_with(ccerr, std::move(info),
             p2p_error(errc::connection_failed,
                       std::string("connection failed: ") + ngtcp2_strerror(liberr)));
}

void ConnState::close_with(const ngtcp2_ccerr& ccerr, CloseInfo info, P2pError failure) {
  if (!close_.live()) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::vector<std::uint8_t> packet(NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE);
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, packet.data(),
                                                      packet.size(), &ccerr, quic_now());
  packet.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  if (!packet.empty()) socket_->send(ps.path, packet.data(), packet.size());
  apply(close_.closed_locally(std::move(info), std::move(failure), std::move(packet), ps.path,
                              linger_deadline()));
}

void ConnState::end_lost(std::string reason, std::optional<P2pError> failure) {
  CloseInfo info{CloseInfo::Origin::Lost, false, 0, std::move(reason)};
  if (!failure) failure = close_failure(info);
  apply(close_.ended(std::move(info), std::move(*failure)));
}

void ConnState::end_unreachable() {
  std::string where = format_socket_address(remote_);
  std::optional<P2pError> failure;
  if (close_.phase() == Phase::Handshaking) {
    // Through a relay, the relay is what did not answer.
    failure = socket_->failure()
                  ? *socket_->failure()
                  : p2p_error(errc::connection_refused,
                              "connection refused by " + where + " (nothing listens there)");
  }
  end_lost(where + " unreachable", std::move(failure));
}

void ConnState::apply(CloseState::Step step) {
  switch (step) {
    case CloseState::Step::None:
      return;
    case CloseState::Step::Linger:
      fail_all();
      arm_timer();
      return;
    case CloseState::Step::Closed:
      fail_all();
      armed_expiry_ = UINT64_MAX;
      timer_.cancel();
      if (client_) socket_->close();
      if (auto ep = endpoint_.lock()) ep->on_gone(shared_from_this());
      return;
  }
}

void ConnState::fail_all() {
  const P2pError failure = close_.failure();
  if (dial_op_) {
    dial_op_->complete(fail(failure));
    dial_op_.reset();
  }
  for (auto* waiters : {&open_waiters_, &accept_waiters_}) {
    for (auto& w : *waiters) w->complete(fail(failure));
    waiters->clear();
  }
  for (auto& [id, s] : streams_) {
    complete_reader(*s);
    if (s->writer.pending()) {
      s->writer.complete(io_fail(failure, s->write_done));
      s->write_source = {};
    }
    settle_ack(*s);
  }
  for (auto& w : closed_waiters_) w->complete(*close_.info());
  closed_waiters_.clear();
}

void ConnState::close_app(std::uint64_t code, std::string_view reason,
                          std::optional<P2pError> failure) {
  if (!close_.live()) return;
  // Bytes already queued go out ahead of the close, and so does the
  // acknowledgement of everything received, however recent. ngtcp2 holds an
  // acknowledgement back for a moment, judged by the time a pass is given; a
  // close sent within that moment would leave the peer believing its last
  // bytes never arrived (and a peer that hands something out once it is
  // acknowledged would hand it out again). So this pass is given a time past
  // the longest hold. What else that time moves (pacing, the loss and idle
  // timers) no longer matters once the close is sent.
  send_pass(Limits::kMaxAckDelay);
  if (!close_.live()) return;
  close_reason_.assign(reason.substr(0, Limits::kMaxReason));
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  ngtcp2_ccerr_set_application_error(&ccerr, code,
                                     reinterpret_cast<const std::uint8_t*>(close_reason_.data()),
                                     close_reason_.size());
  CloseInfo info{CloseInfo::Origin::Local, true, code, close_reason_};
  if (!failure) failure = close_failure(info);
  close_with(ccerr, std::move(info), std::move(*failure));
}

void ConnState::abort_now() {
  close_app(0, {}, p2p_error(errc::endpoint_closed));
  apply(close_.ended({CloseInfo::Origin::Local, true, 0, {}}, p2p_error(errc::endpoint_closed)));
}

std::optional<P2pResult<CloseInfo>> ConnState::closed_now() const {
  if (close_.info()) return *close_.info();
  return std::nullopt;
}

void ConnState::closed(OpPtr<P2pResult<CloseInfo>> op) {
  closed_waiters_.push_back(std::move(op));
}

}  // namespace devlink::p2p::detail
