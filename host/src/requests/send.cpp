/*
 * Passes a message to the controlled program, reads the JSON it prints, and records the message
 * when that JSON reports success. A failed run or an unreadable answer becomes an Error, while a
 * success flag of false comes back as an ordinary SendResult and leaves no history entry. The
 * history write comes last and works on a result already parsed, so its outcome cannot alter the
 * answer.
 */
#include "devlink/json/dom.hpp"
#include "requests/one_shot.hpp"
#include "support/clock.hpp"
#include "support/log.hpp"

namespace kiv_host {

namespace proto = devlink::proto;

namespace {

// The controlled program's answer to `send`: {"outcome": text, "success": flag}.
std::optional<proto::SendResult> parse_send_answer(const std::string& text) {
  const auto read = devlink::json::read_value(text);
  if (!read || !read->is_object()) return std::nullopt;
  const devlink::json::value& doc = *read;
  const auto outcome = doc.find("outcome");
  const auto success = doc.find("success");
  // Each comparison with end() must stay ahead of the type test beside it, which dereferences the
  // iterator.
  if (outcome == doc.end() || !outcome->is_string() || success == doc.end() ||
      !success->is_boolean()) {
    return std::nullopt;
  }
  return proto::SendResult{outcome->get<std::string>(), success->get<bool>()};
}

}  // namespace

std::optional<std::string> payload_msg_id(std::string_view json_payload) {
  const auto doc = devlink::json::read_value(json_payload);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto it = doc->find("msg-id");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

proto::Response answer(const proto::Send& r, const TokenHash&, const RequestContext& ctx) {
  auto out = ctx.kiv.run(kiv_args::send(r.target, r.from, r.body, r.json_payload));
  if (!out) return proto::Error{std::move(out).error()};
  auto result = parse_send_answer(*out);
  if (!result) return proto::Error{"send: unreadable answer from the controlled program"};
  if (result->success) {
    proto::HistoryEntry entry{payload_msg_id(r.json_payload),
                              now_ms(),
                              proto::Direction::Out,
                              r.from,
                              r.body,
                              r.json_payload};
    // Filed under the target, with the sender kept inside the entry; a payload without a string
    // "msg-id" is still recorded, just with no id.
    if (auto ok = ctx.store.append_history(r.target, entry); !ok) {
      // The message is on its way: answering a failure would make the
      // phone send it again. The answer stays; the loss is logged.
      log_error("send to \"" + r.target + "\" went out but was not recorded: " + ok.error().text);
    }
  }
  return *result;
}

}  // namespace kiv_host
