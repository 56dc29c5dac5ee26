// An accepting endpoint keeps its record published: once bound, again
// whenever it changes (a relay allocated, lost or re-allocated), and every
// `republish` even unchanged. Serving never waits on it; a failed
// publication is tried again after a backoff.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../endpoint_core.hpp"
#include "../limits.hpp"
#include "publish.hpp"

namespace devlink::p2p::detail {

namespace asio = boost::asio;
using std::chrono::system_clock;

const LookupSettings* EndpointCore::lookup() const {
  return options.lookup && !options.lookup->zone.empty() ? &*options.lookup : nullptr;
}

void EndpointCore::start_publishing() {
  const LookupSettings* settings = lookup();
  if (options.accept_alpns.empty() || settings == nullptr || !settings->update_server) return;
  publish_wake_ = std::make_unique<asio::steady_timer>(executor);
  asio::co_spawn(executor, publish_loop(shared_from_this()),
                 asio::bind_cancellation_slot(publish_cancel_.slot(), asio::detached));
  if (options.bind_address.address().is_unspecified()) {
    interface_timer_ = std::make_unique<asio::steady_timer>(executor);
    watch_interfaces();
  }
}

void EndpointCore::watch_interfaces() {
  interface_timer_->expires_after(Limits::kInterfacePoll);
  interface_timer_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!self || ec || self->closed_) return;
    auto addrs = self->direct_addresses();
    bool changed = false;
    {
      std::lock_guard lock(self->record_mutex_);
      changed = self->record_.addrs != addrs;
      self->addrs_listed_ = true;
      if (changed) self->record_.addrs = std::move(addrs);
    }
    if (changed) self->on_record_changed();
    self->watch_interfaces();
  });
}

void EndpointCore::on_record_changed() {
  if (publish_wake_) publish_wake_->cancel();
}

void EndpointCore::stop_publishing() {
  if (!publish_wake_) return;
  publish_cancel_.emit(asio::cancellation_type::terminal);
  publish_wake_->cancel();
  if (interface_timer_) interface_timer_->cancel();
}

// `self` keeps the core alive while the loop runs; close() ends the loop.
asio::awaitable<void> EndpointCore::publish_loop(
    [[maybe_unused]] std::shared_ptr<EndpointCore> self) {
  const LookupTiming& timing = options.lookup_timing;
  auto backoff = timing.retry_first;
  std::chrono::time_point<system_clock, std::chrono::seconds> last_signed{};
  while (!closed_) {
    const AddressRecord record = record_copy();
    // Whole seconds, each publication later than the one before, so a
    // resolver that sees both takes this one.
    const auto signed_at = std::max(std::chrono::floor<std::chrono::seconds>(system_clock::now()),
                                    last_signed + std::chrono::seconds(1));
    last_signed = signed_at;
    auto published = co_await publish_signed(executor, *lookup(), key, record, signed_at, timing);
    if (closed_) co_return;
    std::chrono::milliseconds wait = timing.republish;
    if (published) {
      backoff = timing.retry_first;
      if (options.on_lookup_event) {
        options.on_lookup_event(LookupEvent{LookupEvent::Kind::published,
                                            "published " + lookup_name(id, lookup()->zone) +
                                                " to " +
                                                format_socket_address(*lookup()->update_server),
                                            {}});
      }
    } else {
      wait = backoff;
      backoff = std::min(backoff * 2, timing.retry_max);
      if (options.on_lookup_event) {
        options.on_lookup_event(
            LookupEvent{LookupEvent::Kind::failed, std::move(published).error().text, wait});
      }
    }
    publish_wake_->expires_after(wait);
    for (;;) {
      auto [ec] = co_await publish_wake_->async_wait(asio::as_tuple(asio::use_awaitable));
      if (closed_) co_return;
      if (!ec) break;  // the wait ran out
      // Woken by a change: after a success, publish the new record now; after
      // a failure, the backoff still holds (the next try takes the new record).
      if (published && record_copy() != record) break;
    }
  }
}

}  // namespace devlink::p2p::detail
