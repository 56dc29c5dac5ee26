// history: one endpoint's messages, or every endpoint's.

#include "commands.hpp"
#include "records_view.hpp"
#include "text_table.hpp"

namespace kiv_link {
namespace {

namespace proto = devlink::proto;

// One endpoint's entries: JSON lines, or rows of `table`. `endpoint` is shown
// only for a listing of every endpoint.
void show(const std::vector<proto::HistoryEntry>& entries, std::string_view endpoint,
          const Printer& printer, TextTable& table) {
  for (const auto& entry : entries) {
    if (printer.json()) {
      printer.document(history_json(entry, endpoint));
    } else {
      table.add_row(history_cells(entry, endpoint));
    }
  }
}

TextTable headed_table(bool all) {
  TextTable table;
  std::vector<std::string> head = {"TIME", "DIR", "FROM", "MSG_ID", "BODY", "JSON"};
  if (all) head.insert(head.begin(), "ENDPOINT");
  table.add_row(std::move(head));
  return table;
}

}  // namespace

Awaitable<int> history(const LinkClient& client, const Session&, const Context& context) {
  const Invocation& in = context.invocation;
  TextTable table = headed_table(in.all_endpoints);
  if (in.all_endpoints) {
    auto fetching = client.history_fetch_all(in.limit);
    auto fetched = co_await within(std::move(fetching), in.timeout, "history");
    if (!fetched) co_return report(fetched.error());
    for (const auto& endpoint : *fetched) {
      show(endpoint.entries, endpoint.endpoint, context.printer, table);
    }
  } else {
    auto fetching = client.history_fetch(in.endpoint, in.limit);
    auto fetched = co_await within(std::move(fetching), in.timeout, "history");
    if (!fetched) co_return report(fetched.error());
    show(*fetched, {}, context.printer, table);
  }
  if (!context.printer.json()) {
    // Only the heading: say so rather than print it alone.
    if (table.rows() == 1) {
      context.printer.text("no messages");
    } else {
      context.printer.table(table);
    }
  }
  co_return kSuccess;
}

}  // namespace kiv_link
