// A dial of a whole address record: the direct addresses one after another,
// and the relay path racing them after a head start. The first confirmed
// handshake wins; the other path is cancelled, which abandons its
// half-made connection (and gives its allocation back).

#include <boost/asio/steady_timer.hpp>

#include "endpoint_core.hpp"

namespace devlink::p2p::detail {

namespace {

class DialRace : public std::enable_shared_from_this<DialRace> {
 public:
  DialRace(std::shared_ptr<EndpointCore> core, OpPtr<ConnResult> op, AddressRecord peer,
           std::string alpn)
      : core_(std::move(core)),
        op_(std::move(op)),
        peer_(std::move(peer)),
        alpn_(std::move(alpn)),
        head_start_(core_->executor) {}

  void start() {
    op_->on_cancel = [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->abandon_all();
    };
    if (peer_.relays.empty()) {
      relay_done_ = true;
    } else if (peer_.addrs.empty()) {
      start_relay();
    } else {
      head_start_.expires_after(Limits::kRelayHeadStart);
      head_start_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        auto self = weak.lock();
        if (!ec && self && !self->relay_) self->start_relay();
      });
    }
    next_direct();
  }

 private:
  // An attempt's own wait: its result comes back to this race through the
  // wake list, like a caller's.
  OpPtr<ConnResult> attempt(void (DialRace::*done)(ConnResult)) {
    auto op = std::make_shared<Waiter<ConnResult>>();
    op->on_done([self = shared_from_this(), done](ConnResult r) { ((*self).*done)(std::move(r)); },
                core_->executor, core_->wakes(), op);
    return op;
  }

  void next_direct() {
    if (next_ >= peer_.addrs.size()) {
      direct_done_ = true;
      // Nothing direct left: the relay needs no head start.
      if (!relay_done_ && !relay_) start_relay();
      finish_if_lost();
      return;
    }
    direct_ = attempt(&DialRace::on_direct);
    core_->dial(direct_, peer_.addrs[next_], alpn_, peer_.id);
  }

  void on_direct(ConnResult result) {
    const SocketAddress& addr = peer_.addrs[next_++];
    direct_.reset();
    if (result) {
      win(std::move(*result));
      return;
    }
    if (op_->done()) return;
    if (ends_the_race(result.error())) return;
    ++paths_;
    errors_.push_back(format_socket_address(addr) + ": " + result.error().text);
    last_ = std::move(result).error();
    next_direct();
  }

  void start_relay() {
    head_start_.cancel();
    if (op_->done()) return;
    relay_ = attempt(&DialRace::on_relay);
    core_->dial_relay(relay_, peer_.relays.front(), alpn_, peer_.id);
  }

  void on_relay(ConnResult result) {
    relay_done_ = true;
    if (result) {
      win(std::move(*result));
      return;
    }
    if (op_->done()) return;
    if (ends_the_race(result.error())) return;
    ++paths_;
    P2pError error = std::move(result).error();
    if (!error.is(errc::relay_failed) && !error.is(errc::no_relay_credentials)) {
      error.text =
          "via relay " + format_socket_address(peer_.relays.front().server) + ": " + error.text;
    }
    errors_.push_back(error.text);
    last_ = std::move(error);
    finish_if_lost();
  }

  // The endpoint closed: no other path can do better.
  bool ends_the_race(const P2pError& error) {
    if (!error.is(errc::endpoint_closed)) return false;
    op_->complete(fail(error));
    abandon_all();
    return true;
  }

  void win(std::shared_ptr<ConnState> conn) {
    if (op_->done()) {
      // The caller gave up meanwhile: the connection is nobody's.
      conn->close_app(0, {});
      return;
    }
    op_->complete(std::move(conn));
    abandon_all();
  }

  void finish_if_lost() {
    if (!direct_done_ || !relay_done_ || op_->done()) return;
    head_start_.cancel();
    if (paths_ == 1) {
      op_->complete(fail(std::move(*last_)));
      return;
    }
    std::string joined;
    for (const auto& e : errors_) joined += (joined.empty() ? "" : "; ") + e;
    op_->complete(fail(p2p_error(errc::several_failed, std::move(joined))));
  }

  void abandon_all() {
    head_start_.cancel();
    if (direct_) direct_->cancel();
    if (relay_) relay_->cancel();
  }

  std::shared_ptr<EndpointCore> core_;
  OpPtr<ConnResult> op_;
  AddressRecord peer_;
  std::string alpn_;
  boost::asio::steady_timer head_start_;
  std::size_t next_ = 0;
  OpPtr<ConnResult> direct_, relay_;
  bool direct_done_ = false, relay_done_ = false;
  int paths_ = 0;
  std::vector<std::string> errors_;
  std::optional<P2pError> last_;
};

}  // namespace

void EndpointCore::dial_record(OpPtr<ConnResult> op, AddressRecord peer, std::string alpn) {
  std::make_shared<DialRace>(shared_from_this(), std::move(op), std::move(peer), std::move(alpn))
      ->start();
}

}  // namespace devlink::p2p::detail
