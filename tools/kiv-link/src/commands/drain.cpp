// drain and watch: the paired device's spooled events.

#include <chrono>
#include <csignal>

#include <boost/asio/signal_set.hpp>

#include "commands.hpp"
#include "records_view.hpp"
#include "text_table.hpp"

namespace kiv_link {
namespace {

namespace proto = devlink::proto;
using namespace boost::asio::experimental::awaitable_operators;

// How long watch rests after an empty drain before asking again.
constexpr std::chrono::milliseconds kWatchPause{250};

TextTable event_table() {
  TextTable table;
  table.add_row({"TIME", "FROM", "KIND", "MSG_ID", "BODY", "JSON"});
  return table;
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
  auto executor = co_await boost::asio::this_coro::executor;
  // Registered before the first wait, so an early Ctrl-C is kept for it.
  boost::asio::signal_set interrupts(executor, SIGINT, SIGTERM);

  for (;;) {
    // Each drain is bounded like any request; Ctrl-C ends any wait.
    auto draining = within(client.spool_drain(session.device), context.invocation.timeout, "drain");
    auto interrupted = interrupts.async_wait(boost::asio::use_awaitable);
    auto raced = co_await (std::move(draining) || std::move(interrupted));
    if (raced.index() == 1) co_return kSuccess;  // the link closes with "bye"
    auto drained = std::move(std::get<0>(raced));
    if (!drained) co_return report(drained.error());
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
    auto rested = pause.async_wait(boost::asio::use_awaitable);
    auto interrupted_while_resting = interrupts.async_wait(boost::asio::use_awaitable);
    auto rest = co_await (std::move(rested) || std::move(interrupted_while_resting));
    if (rest.index() == 1) co_return kSuccess;
  }
}

}  // namespace kiv_link
