// drain and watch: the paired device's spooled events.

#include <chrono>

#include "commands.hpp"
#include "records_view.hpp"
#include "text_table.hpp"

namespace kiv_link {
namespace {

namespace proto = devlink::proto;

// How long watch rests after an empty drain before asking again.
constexpr std::chrono::milliseconds kWatchPause{250};

TextTable event_table() {
  TextTable table;
  table.add_row({"TIME", "FROM", "KIND", "MSG_ID", "BODY", "JSON"});
  return table;
}

// Drains again and again, printing each event as it comes; ends only by a
// failure (or when abandoned).
Awaitable<int> watch_events(const LinkClient& client, const Session& session,
                            const Context& context) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    auto draining = client.spool_drain(session.device);
    auto drained = co_await within(std::move(draining), context.invocation.timeout, "drain");
    if (!drained) co_return co_await report_while_running(client, drained.error());
    for (const auto& event : *drained) {
      if (context.printer.json()) {
        context.printer.document(event_json(event));
      } else {
        // Rows come one by one, so they cannot be aligned with each other.
        TextTable row;
        row.add_row(event_cells(event));
        context.printer.table(row);
      }
    }
    if (!drained->empty()) continue;
    boost::asio::steady_timer pause(executor, kWatchPause);
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace

Awaitable<int> drain(const LinkClient& client, const Session& session, const Context& context) {
  auto draining = client.spool_drain(session.device);
  auto drained = co_await within(std::move(draining), context.invocation.timeout, "drain");
  if (!drained) co_return report(drained.error());
  if (context.printer.json()) {
    for (const auto& event : *drained) context.printer.document(event_json(event));
    co_return kSuccess;
  }
  if (drained->empty()) {
    context.printer.text("no events");
    co_return kSuccess;
  }
  TextTable table = event_table();
  for (const auto& event : *drained) table.add_row(event_cells(event));
  context.printer.table(table);
  co_return kSuccess;
}

Awaitable<int> watch(const LinkClient& client, const Session& session, const Context& context) {
  auto watching = watch_events(client, session, context);
  auto watched = co_await until_interrupted(std::move(watching));
  co_return watched.value_or(kSuccess);  // Ctrl-C: the link closes with "bye"
}

}  // namespace kiv_link
