// snapshot: an endpoint's digest, read into a fresh copy.

#include "commands.hpp"
#include "devlink/client/digest.hpp"
#include "devlink/json/dom.hpp"
#include "records_view.hpp"
#include "text_table.hpp"

namespace kiv_link {

// The raw text is used twice: apply_snapshot loads it into the digest, which supplies turns, seqs
// and cursor, and a separate parse supplies the document for JSON output and the window flag.
// Loading comes first, so a snapshot the digest rejects prints nothing but its error.
Awaitable<int> snapshot(const LinkClient& client, const Session&, const Context& context) {
  const Invocation& in = context.invocation;
  auto fetching = client.digest_snapshot(in.endpoint, in.after);
  auto fetched = co_await within(std::move(fetching), in.timeout, "snapshot");
  if (!fetched) co_return report(fetched.error());

  devlink::client::DigestState digest;
  auto applied = digest.apply_snapshot(*fetched);
  if (!applied) co_return report(applied.error());
  // It loaded, so it is one JSON object.
  auto doc = devlink::json::read_value(*fetched);
  if (!doc)
    co_return report(
        LinkError{"bad snapshot: " + doc.error(), devlink::client::link_errc::malformed_answer});
  const auto cursor = digest.seq_cursor();
  const auto window = doc->find("after_predates_window");
  // Absent, false or not a boolean all count as no; even the number 1 does not equal true here,
  // and nothing throws.
  const bool whole_window = window != doc->end() && *window == true;

  if (context.printer.json()) {
    // A digest without a cursor gives null here and "none" in the text form.
    context.printer.document({{"snapshot", *doc},
                              {"seqs", digest.seqs()},
                              {"seq_cursor", cursor ? nlohmann::json(*cursor) : nullptr}});
    co_return kSuccess;
  }
  TextTable table;
  table.add_row({"TURN", "JSON"});
  std::size_t index = 0;
  for (const auto& turn : digest.turns()) {
    // Numbered from 1 by position in this snapshot: the first of three turns is 1, the last 3.
    // These are not the seqs printed below.
    table.add_row({std::to_string(++index), display_json(turn)});
  }
  context.printer.table(table);
  context.printer.text("seqs " + seqs_text(digest.seqs()) + ", cursor " +
                       (cursor ? std::to_string(*cursor) : std::string("none")));
  if (whole_window) {
    context.printer.text(
        "the host cannot continue from the cursor given: this is the whole window");
  }
  co_return kSuccess;
}

}  // namespace kiv_link
