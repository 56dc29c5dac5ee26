#pragma once
// How the link's records look on output: a JSON document for scripts (the
// wire's field names, the payload as the JSON value it holds) and
// display-safe cells for people (times readable, payloads escaped once,
// absent values as "-").

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "devlink/proto/records.hpp"

namespace kiv_link {

// "2026-12-15 13:20:01.123" in local time.
std::string readable_time(std::uint64_t ts_ms);

// `endpoint` is added as the first member / cell when not empty.
nlohmann::json history_json(const devlink::proto::HistoryEntry& entry, std::string_view endpoint);
std::vector<std::string> history_cells(const devlink::proto::HistoryEntry& entry,
                                       std::string_view endpoint);

// Sequence numbers for people: "1 2 3", or "none".
std::string seqs_text(const std::vector<std::uint64_t>& seqs);

nlohmann::json event_json(const devlink::proto::SpoolEntry& entry);
std::vector<std::string> event_cells(const devlink::proto::SpoolEntry& entry);

}  // namespace kiv_link
