#include "requests/drain.hpp"

#include <exception>
#include <string>

#include "devlink/proto/frame.hpp"
#include "devlink/proto/json.hpp"
#include "requests/database_error.hpp"
#include "requests/listed_cost.hpp"
#include "support/log.hpp"
#include "support/offload.hpp"

namespace kiv_host {

namespace proto = devlink::proto;
using proto::Response;

namespace {

// The answer is the empty Drained plus the costs, less the first comma, so
// costs up to this keep it within one frame.
std::size_t drained_budget() {
  static const std::size_t empty = proto::encode(Response{proto::Drained{}}).size();
  return proto::kMaxFrameLen - empty + 1;
}

// A drain's answer and the lease on the events it hands out: dropping the
// lease puts them back.
struct LeasedAnswer {
  Response response;
  SpoolLease lease;
};

// Leases the device's oldest events that fit one Drained frame (blocking).
LeasedAnswer lease_events(StateStore& store, const std::string& device) {
  auto batch =
      store.lease_spool(device, drained_budget(), listed_cost<proto::Drained, proto::SpoolEntry>);
  if (!batch) return LeasedAnswer{database_error("spool-drain", batch.error()), {}};
  if (batch->dropped > 0) {
    log_error("dropped " + std::to_string(batch->dropped) + " spooled event(s) for \"" + device +
              "\": too large for one frame even alone");
  }
  if (!batch->entries.empty()) {
    log_info("handed " + std::to_string(batch->entries.size()) + " spooled event(s) to \"" +
             device + "\"");
  }
  return LeasedAnswer{proto::Drained{std::move(batch->entries)}, std::move(batch->lease)};
}

}  // namespace

devlink::Awaitable<void> serve_drain(const proto::SpoolDrain& request, ResponseWriter& writer,
                                     const RequestContext& ctx) {
  auto job = [&store = ctx.store, device = request.device]() {
    try {
      return lease_events(store, device);
    } catch (const std::exception& e) {  // out of memory and the like
      log_error(std::string("request failed: ") + e.what());
      return LeasedAnswer{proto::Error{"internal error"}, {}};
    }
  };
  LeasedAnswer answer = co_await offload(ctx.pool, std::move(job));
  const bool answered = co_await writer.respond(answer.response);
  if (!answer.lease.active()) co_return;
  std::string failure = "the answer did not go out";
  if (answered) {
    std::optional<std::string> undelivered = co_await writer.delivered();
    if (!undelivered) {
      auto commit = [l = std::move(answer.lease)]() mutable { return l.commit(); };
      const auto committed = co_await offload(ctx.pool, std::move(commit));
      if (!committed) {
        log_error("spool-drain: delivered events stay spooled and go out again: " +
                  committed.error().text);
      }
      co_return;
    }
    failure = std::move(*undelivered);
  }
  answer.lease.release();
  log_info(writer.peer() + ": drained events go back to the spool: " + failure);
}

}  // namespace kiv_host
