/*
 * Turns the public endpoint calls into operations on a shared EndpointCore. Bind checks the
 * options, builds and starts the core, then waits for its relays to settle before publishing
 * starts. Dial and close, and accept when no connection is ready, queue an operation through
 * wait_queued and suspend until it completes. These three copy core_ first, so the core stays
 * alive even if the handle is released during the wait. A connection obtained this way is returned
 * inside a ConnLease.
 */
#include "devlink/p2p/endpoint.hpp"

#include <boost/asio/executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "conn_lease.hpp"
#include "endpoint_core.hpp"

namespace devlink::p2p {

using detail::ConnResult;
using detail::EndpointCore;

Endpoint::Endpoint(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {}

Endpoint& Endpoint::operator=(Endpoint&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

Endpoint::~Endpoint() {
  release();
}

// Ends everything at once, without closing periods. The lambda owns the core until the close has
// run on its executor; a second call finds core_ empty and does nothing.
void Endpoint::release() {
  if (!core_) return;
  auto core = std::move(core_);
  core_.reset();
  // Copied out first: the lambda moves core away, and the order in which arguments are evaluated
  // is unspecified.
  auto executor = core->executor;
  detail::run_or_post(executor, [core = std::move(core)] { core->close(nullptr, false); });
}

Awaitable<P2pResult<Endpoint>> Endpoint::bind(boost::asio::any_io_executor executor,
                                              EndpointOptions options) {
  for (const auto& alpn : options.accept_alpns) {
    // TLS carries a protocol name's length in one byte, so 1 to 255 bytes fit and 256 is refused.
    if (alpn.empty() || alpn.size() > 255) co_return fail(p2p_error(errc::invalid_alpn));
  }
  if (options.handshake_timeout.count() <= 0 || options.idle_timeout.count() <= 0) {
    co_return fail(p2p_error(errc::invalid_timeouts));
  }
  std::optional<SecretKey> key = std::move(options.secret_key);
  // A moved-from optional still holds a value, so reset() is what empties options.secret_key
  // before the options go to the core.
  options.secret_key.reset();
  if (!key) {
    auto fresh = SecretKey::generate();
    if (!fresh) co_return fail(std::move(fresh).error());
    key.emplace(std::move(*fresh));
  }
  auto relays = options.relays ? P2pResult<std::vector<RelayServer>>(*options.relays)
                               : relays_from_environment();
  if (!relays) co_return fail(std::move(relays).error());
  if (!options.lookup) {
    auto lookup = lookup_from_environment();
    if (!lookup) co_return fail(std::move(lookup).error());
    options.lookup = lookup->value_or(LookupSettings{});
  }
  auto credentials = detail::Credentials::of(*key);
  if (!credentials) co_return fail(std::move(credentials).error());
  detail::assert_owner(executor);
  auto core = std::make_shared<EndpointCore>(executor, std::move(options), std::move(*key),
                                             std::move(*credentials), std::move(*relays));
  auto bound = core->bind();
  if (!bound) co_return fail(std::move(bound).error());
  core->start();
  auto settle = [core](detail::OpPtr<P2pResult<bool>> op) {
    core->when_relays_settled(std::move(op));
  };
  // Bind succeeds whatever the result, which is discarded; the wait only holds back publishing.
  auto settled = detail::wait_queued<P2pResult<bool>>(core->wakes(), std::move(settle));
  (void)co_await std::move(settled);
  core->start_publishing();
  co_return Endpoint(std::move(core));
}

Awaitable<P2pResult<Connection>> Endpoint::dial(AddressRecord peer, std::string alpn) {
  auto core = core_;
  if (!core) co_return fail(p2p_error(errc::endpoint_closed));
  if (alpn.empty() || alpn.size() > 255) co_return fail(p2p_error(errc::invalid_alpn));
  detail::assert_owner(core->executor);
  if (peer.addrs.empty() && peer.relays.empty()) {
    // An identifier alone: where it is now comes from the lookup.
    const LookupSettings* settings = core->lookup();
    if (settings == nullptr) co_return fail(p2p_error(errc::no_address));
    auto executor = co_await boost::asio::this_coro::executor;
    auto found =
        co_await lookup_address_record(executor, *settings, peer.id, core->options.lookup_timing);
    if (!found) co_return fail(std::move(found).error());
    peer = std::move(found->record);
    if (peer.addrs.empty() && peer.relays.empty()) co_return fail(p2p_error(errc::no_address));
  }
  auto start = [core, peer = std::move(peer),
                alpn = std::move(alpn)](detail::OpPtr<ConnResult> op) mutable {
    core->dial_record(std::move(op), std::move(peer), std::move(alpn));
  };
  auto attempt = detail::wait_queued<ConnResult>(core->wakes(), std::move(start));
  ConnResult result = co_await std::move(attempt);
  if (!result) co_return fail(std::move(result).error());
  co_return Connection(std::make_shared<detail::ConnLease>(std::move(*result)));
}

Awaitable<P2pResult<Connection>> Endpoint::accept() {
  auto core = core_;
  if (!core) co_return fail(p2p_error(errc::endpoint_closed));
  detail::assert_owner(core->executor);
  // Empty only if the endpoint is open, accepts protocols and has no established connection
  // queued; a closed endpoint yields its error here without waiting.
  std::optional<ConnResult> result = core->accept_now();
  if (!result) {
    auto start = [core](detail::OpPtr<ConnResult> op) { core->accept(std::move(op)); };
    auto attempt = detail::wait_queued<ConnResult>(core->wakes(), std::move(start));
    result = co_await std::move(attempt);
  }
  if (!*result) co_return fail(std::move(*result).error());
  co_return Connection(std::make_shared<detail::ConnLease>(std::move(**result)));
}

// Waits for the closing periods, up to Limits::kMaxDrain, after which the core aborts what is
// left. core_ stays set, so a later accept gets endpoint_closed from the core.
Awaitable<void> Endpoint::close() {
  auto core = core_;
  if (!core) co_return;
  detail::assert_owner(core->executor);
  auto start = [core](detail::OpPtr<P2pResult<bool>> op) { core->close(std::move(op), true); };
  auto closing = detail::wait_queued<P2pResult<bool>>(core->wakes(), std::move(start));
  (void)co_await std::move(closing);
}

// The reference points into the core and needs a non-empty core_, which a moved-from endpoint
// lacks.
const EndpointId& Endpoint::id() const {
  return core_->id;
}

AddressRecord Endpoint::address_record() const {
  return core_->record_copy();
}

}  // namespace devlink::p2p
