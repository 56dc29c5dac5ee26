#pragma once
// One line of the controlled program's event output, as it is spooled.
//
// A line is one JSON object:
//   "device"  text, required: the paired device the event is for
//   "from", "kind", "body"  texts, required
//   "msg_id"  text or null, optional
//   "json"    optional: a text is kept as it is; null means none; any other
//             JSON value is kept as its compact JSON text
//   "ts_ms"   unsigned integer, optional: the host's clock when absent
// Other members are ignored.

#include <cstdint>
#include <string>
#include <string_view>

#include "devlink/proto/records.hpp"
#include "devlink/result.hpp"

namespace kiv_host {

struct Event {
  std::string device;
  devlink::proto::SpoolEntry entry;
};

// The event on the line, or why it is not one.
devlink::Result<Event, std::string> parse_event_line(std::string_view line, std::uint64_t now_ms);

}  // namespace kiv_host
