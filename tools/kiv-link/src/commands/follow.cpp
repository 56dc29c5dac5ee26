// follow: every digest delta of an endpoint as it arrives, applied to a copy
// that starts empty, until the host ends the stream or Ctrl-C.

#include <csignal>

#include <boost/asio/signal_set.hpp>

#include "commands.hpp"
#include "devlink/client/digest.hpp"
#include "records_view.hpp"

namespace kiv_link {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

void show(const Printer& printer, const std::string& delta,
          const devlink::client::DigestState& digest, bool resynced) {
  if (printer.json()) {
    printer.document({{"delta", delta},
                      {"version", digest.version()},
                      {"seqs", digest.seqs()},
                      {"resynced", resynced}});
    return;
  }
  printer.text("version " + std::to_string(digest.version()) + "  seqs " +
               seqs_text(digest.seqs()) + (resynced ? "  (resynced from a snapshot)" : "") +
               "  delta " + display(delta));
}

// A delta that does not fit the copy: load a fresh snapshot from its cursor.
Awaitable<LinkResult<void>> resync(const LinkClient& client, const Context& context,
                                   devlink::client::DigestState& digest) {
  auto fetching = client.digest_snapshot(context.invocation.endpoint, digest.seq_cursor());
  auto fetched = co_await within(std::move(fetching), context.invocation.timeout, "resync");
  if (!fetched) co_return devlink::fail(std::move(fetched).error());
  auto loaded = digest.apply_snapshot(*fetched);
  if (!loaded) co_return devlink::fail(std::move(loaded).error());
  co_return LinkResult<void>{};
}

}  // namespace

Awaitable<int> follow(const LinkClient& client, const Session&, const Context& context) {
  auto executor = co_await boost::asio::this_coro::executor;
  // Registered before the first wait, so an early Ctrl-C is kept for it.
  boost::asio::signal_set interrupts(executor, SIGINT, SIGTERM);

  auto opening = client.digest_follow(context.invocation.endpoint);
  auto opened = co_await within(std::move(opening), context.invocation.timeout, "follow");
  if (!opened) co_return report(opened.error());
  devlink::client::FollowStream stream = std::move(opened).value();

  devlink::client::DigestState digest;
  for (;;) {
    // News may take any time: only Ctrl-C ends this wait.
    auto next = stream.next_delta();
    auto interrupted = interrupts.async_wait(boost::asio::use_awaitable);
    auto raced = co_await (std::move(next) || std::move(interrupted));
    if (raced.index() == 1) co_return kSuccess;  // the link closes with "bye"
    auto delta = std::move(std::get<0>(raced));
    if (!delta) co_return report(delta.error());
    if (!*delta) {
      print_error("the host ended the follow stream");
      co_return kSuccess;
    }
    auto applied = digest.apply_delta(**delta);
    if (!applied) co_return report(applied.error());
    const bool needs_resync = *applied;
    if (needs_resync) {
      auto resyncing = resync(client, context, digest);
      auto resynced = co_await std::move(resyncing);
      if (!resynced) co_return report(resynced.error());
    }
    show(context.printer, **delta, digest, needs_resync);
  }
}

}  // namespace kiv_link
