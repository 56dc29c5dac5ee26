/*
 * Turns one line of JSON text into an Event ready for the spool. The four required texts are
 * checked first, then the optional members, and the first one that does not fit ends the parse
 * with a message naming it. The caller's clock reading stands in for a missing timestamp.
 */
#include "kiv/event_line.hpp"

#include "devlink/json/dom.hpp"
#include "devlink/utf8.hpp"

namespace kiv_host {

devlink::Result<Event, std::string> parse_event_line(std::string_view line, std::uint64_t now_ms) {
  // Ill-formed bytes in the program's texts become U+FFFD: the event is kept
  // and every text handed to a phone is valid UTF-8.
  const auto read = devlink::json::read_value(devlink::utf8::to_valid_lossy(line));
  if (!read || !read->is_object()) return devlink::fail(std::string("event is not a JSON object"));
  const devlink::json::value& doc = *read;
  Event event;
  // Copies a member only when it is present and a string; an empty string passes. On false the
  // target is left untouched.
  auto text = [&](const char* name, std::string& out) {
    const auto it = doc.find(name);
    if (it == doc.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  for (auto [name, out] : {std::pair<const char*, std::string*>{"device", &event.device},
                           {"from", &event.entry.from},
                           {"kind", &event.entry.kind},
                           {"body", &event.entry.body}}) {
    if (!text(name, *out)) return devlink::fail("event needs a text \"" + std::string(name) + "\"");
  }
  if (const auto it = doc.find("msg_id"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return devlink::fail(std::string("event \"msg_id\" must be a text"));
    event.entry.msg_id = it->get<std::string>();
  }
  if (const auto it = doc.find("json"); it != doc.end() && !it->is_null()) {
    // A string is taken over without checking that it holds JSON itself. Any other value is
    // written out again, so {"a": 1} is stored as {"a":1}.
    event.entry.json = it->is_string() ? it->get<std::string>() : it->dump();
  }
  event.entry.ts_ms = now_ms;
  if (const auto it = doc.find("ts_ms"); it != doc.end()) {
    // Unlike "msg_id" and "json", a null here is an error, as are negative numbers and fractions;
    // only absence selects now_ms.
    if (!it->is_number_unsigned())
      return devlink::fail(std::string("event \"ts_ms\" must be an unsigned integer"));
    event.entry.ts_ms = it->get<std::uint64_t>();
  }
  return event;
}

}  // namespace kiv_host
