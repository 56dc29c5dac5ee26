// ping, list and send: one request each.

#include <chrono>

#include "commands.hpp"
#include "devlink/json/dom.hpp"
#include "text_table.hpp"

namespace kiv_link {
namespace {

// The stub's listing, {"subnets":[{"id":…,"endpoints":[{"id":…,"kind":…}]}]},
// as rows of subnet, endpoint and kind; false when the listing has another
// shape (the controlled program decides it).
bool listing_rows(const nlohmann::json& listing, TextTable& table) {
  // Yields a pointer into the JSON itself, valid as long as that value lives, or null when the
  // value is not an object, lacks the name or holds something other than a string there.
  const auto text = [](const nlohmann::json& object, const char* name) -> const std::string* {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  // On a const value, operator[] with an absent key is undefined behaviour, so contains must come
  // first; the same order is kept for the endpoints below.
  if (!listing.is_object() || !listing.contains("subnets") || !listing["subnets"].is_array()) {
    return false;
  }
  for (const auto& subnet : listing["subnets"]) {
    const std::string* subnet_id = text(subnet, "id");
    // A non-null id also proves that the subnet is an object, which the lookups after it rely on.
    // An empty endpoints array is fine and simply adds no rows.
    if (!subnet_id || !subnet.contains("endpoints") || !subnet["endpoints"].is_array()) {
      return false;
    }
    for (const auto& endpoint : subnet["endpoints"]) {
      const std::string* id = text(endpoint, "id");
      const std::string* kind = text(endpoint, "kind");
      // The id is required but the kind is not: a missing one shows as "-". Rows added before a
      // false return stay in the table, so the caller must then discard it.
      if (!id) return false;
      table.add_row({display(*subnet_id), display(*id), kind ? display(*kind) : "-"});
    }
  }
  return true;
}

}  // namespace

// The time covers the whole request as seen here, on the steady clock so that a change of the
// system time cannot distort it. It is cut to whole milliseconds: 0.9 ms prints as 0.
Awaitable<int> ping(const LinkClient& client, const Session& session, const Context& context) {
  const auto start = std::chrono::steady_clock::now();
  auto pinging = client.ping();
  auto pinged = co_await within(std::move(pinging), context.invocation.timeout, "ping");
  if (!pinged) co_return report(pinged.error());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  if (context.printer.json()) {
    context.printer.document({{"pong", true}, {"ms", ms}});
  } else {
    context.printer.text("pong from " + display(session.endpoint) + " in " + std::to_string(ms) +
                         " ms");
  }
  co_return kSuccess;
}

// The host's answer is text, so it must parse as JSON before either form of output. With JSON
// output the document goes out whatever its shape; only the table needs the shape that
// listing_rows checks.
Awaitable<int> list(const LinkClient& client, const Session&, const Context& context) {
  auto listing = client.list_endpoints();
  auto listed = co_await within(std::move(listing), context.invocation.timeout, "list");
  if (!listed) co_return report(listed.error());
  auto doc = devlink::json::read_value(*listed);
  if (!doc)
    co_return report(LinkError{"list: the listing is not JSON: " + doc.error(),
                               devlink::client::link_errc::malformed_answer});
  if (context.printer.json()) {
    context.printer.document(*doc);
    co_return kSuccess;
  }
  TextTable table;
  table.add_row({"SUBNET", "ENDPOINT", "KIND"});
  // A listing of another shape is still a good answer: it is shown as raw JSON and the command
  // succeeds.
  if (listing_rows(*doc, table)) {
    context.printer.table(table);
  } else {
    context.printer.text(display_json(*doc));
  }
  co_return kSuccess;
}

Awaitable<int> send(const LinkClient& client, const Session& session, const Context& context) {
  const Invocation& in = context.invocation;
  // Both choices are lvalues of the same type, so this binds without a copy; the invocation and
  // the session outlive the request.
  const std::string& from = in.from ? *in.from : session.device;
  auto sending = client.send(in.target, from, in.json_payload, in.body);
  auto sent = co_await within(std::move(sending), in.timeout, "send");
  if (!sent) co_return report(sent.error());
  if (context.printer.json()) {
    context.printer.document({{"outcome", sent->outcome}, {"success", sent->success}});
  } else {
    context.printer.text(std::string(sent->success ? "sent" : "not sent") + " to " +
                         display(in.target) + ": " + display(sent->outcome));
  }
  // The host answered, but the controlled program did not take the message.
  co_return sent->success ? kSuccess : kFailed;
}

}  // namespace kiv_link
