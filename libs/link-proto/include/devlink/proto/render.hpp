#pragma once
// The text rendering of responses and records that error texts embed, e.g.
//   SendResult { outcome: "queued", success: true }
//   Drained { entries: [SpoolEntry { msg_id: Some("in-1"), ts_ms: 5, ... }] }
//   Pong
// Texts render in double quotes with \" \\ \t \r \n \0 escaped and every other
// character that is not printable written as \u{hex}.

#include <string>
#include <string_view>

#include "devlink/proto/records.hpp"
#include "devlink/proto/response.hpp"

namespace devlink::proto {

std::string render(const Response& response);
std::string render(const HistoryEntry& entry);
std::string render(const EndpointHistory& history);
std::string render(const SpoolEntry& entry);
std::string render(Direction direction);
// A text as a quoted, escaped literal.
std::string render_text(std::string_view text);

}  // namespace devlink::proto
