// follow: every digest delta of an endpoint as it arrives, applied to a copy
// that starts empty, until the host ends the stream or Ctrl-C.

#include "commands.hpp"
#include "devlink/client/digest.hpp"
#include "records_view.hpp"

namespace kiv_link {
namespace {

void show(const Printer& printer, const std::string& delta,
          const devlink::client::DigestState& digest, bool resynced) {
  if (printer.json()) {
    printer.document({{"delta", json_member(delta)},
                      {"version", digest.version()},
                      {"seqs", digest.seqs()},
                      {"resynced", resynced}});
    return;
  }
  printer.text("version " + std::to_string(digest.version()) + "  seqs " +
               seqs_text(digest.seqs()) + (resynced ? "  (resynced from a snapshot)" : "") +
               "  delta " + display_json_text(delta));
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

// Follows until the host ends the stream or a failure; Ctrl-C is the
// caller's (the follow is abandoned, and says nothing of the failure that
// abandoning it causes).
Awaitable<int> follow_deltas(const LinkClient& client, const Context& context) {
  auto opening = client.digest_follow(context.invocation.endpoint);
  auto opened = co_await within(std::move(opening), context.invocation.timeout, "follow");
  if (!opened) co_return co_await report_while_running(client, opened.error());
  devlink::client::FollowStream stream = std::move(opened).value();

  devlink::client::DigestState digest;
  for (;;) {
    // News may take any time: only Ctrl-C ends this wait.
    auto delta = co_await stream.next_delta();
    if (!delta) co_return co_await report_while_running(client, delta.error());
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
      if (!resynced) co_return co_await report_while_running(client, resynced.error());
    }
    show(context.printer, **delta, digest, needs_resync);
  }
}

}  // namespace

Awaitable<int> follow(const LinkClient& client, const Session&, const Context& context) {
  auto following = follow_deltas(client, context);
  auto followed = co_await until_interrupted(std::move(following));
  co_return followed.value_or(kSuccess);  // Ctrl-C: the link closes with "bye"
}

}  // namespace kiv_link
