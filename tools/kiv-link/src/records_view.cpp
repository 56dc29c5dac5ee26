/*
 * Converts history and spool entries into two parallel forms: JSON documents that keep raw values,
 * and rows of text cells for a table. Both forms treat optional fields through the small helpers
 * below, which settle how an absent value looks. The functions only build and return values;
 * printing is left to the caller.
 */
#include "records_view.hpp"

#include <ctime>
#include <optional>

#include "printer.hpp"

namespace kiv_link {
namespace {

namespace proto = devlink::proto;

// An absent text becomes null rather than a missing member, so a document has the same members
// whether or not the value was there.
nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// A text that is itself "-" looks the same as an absent one; the JSON form tells them apart.
std::string optional_cell(const std::optional<std::string>& text) {
  return text ? display(*text) : "-";
}

// A payload: its JSON value, else the text as it came; absent: null.
nlohmann::json optional_payload(const std::optional<std::string>& json) {
  // A payload holding the JSON value null comes out the same as an absent payload.
  return json ? json_member(*json) : nlohmann::json(nullptr);
}

std::string payload_cell(const std::optional<std::string>& json) {
  return json ? display_json_text(*json) : "-";
}

// The thread-safe localtime of each system (the two take their arguments in
// opposite orders).
bool local_time(std::time_t seconds, std::tm& out) {
#ifdef _WIN32
  return ::localtime_s(&out, &seconds) == 0;
#else
  return ::localtime_r(&seconds, &out) != nullptr;
#endif
}

}  // namespace

// Falls back to the raw count, such as "1005 ms", when the time cannot be converted or formatted.
std::string readable_time(std::uint64_t ts_ms) {
  const auto seconds = static_cast<std::time_t>(ts_ms / 1000);
  std::tm local{};
  char text[64];
  if (!local_time(seconds, local) ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) {
    return std::to_string(ts_ms) + " ms";
  }
  char millis[8];
  // Padding to three digits keeps the fraction right: 1005 ms is second 1 with remainder 5, shown
  // as ".005", not ".5".
  std::snprintf(millis, sizeof millis, ".%03u", static_cast<unsigned>(ts_ms % 1000));
  return std::string(text) + millis;
}

nlohmann::json history_json(const proto::HistoryEntry& entry, std::string_view endpoint) {
  nlohmann::json doc = nlohmann::json::object();
  if (!endpoint.empty()) doc["endpoint"] = endpoint;
  doc["msg_id"] = optional_text(entry.msg_id);
  doc["ts_ms"] = entry.ts_ms;
  doc["dir"] = proto::wire_name(entry.dir);
  doc["from"] = entry.from;
  doc["body"] = entry.body;
  doc["json"] = optional_payload(entry.json);
  return doc;
}

std::vector<std::string> history_cells(const proto::HistoryEntry& entry,
                                       std::string_view endpoint) {
  std::vector<std::string> cells;
  // The endpoint shifts every later cell by one column, so rows of one table must all have it or
  // all lack it.
  if (!endpoint.empty()) cells.push_back(display(endpoint));
  cells.push_back(readable_time(entry.ts_ms));
  cells.emplace_back(proto::wire_name(entry.dir));
  cells.push_back(display(entry.from));
  cells.push_back(optional_cell(entry.msg_id));
  cells.push_back(display(entry.body));
  cells.push_back(payload_cell(entry.json));
  return cells;
}

std::string seqs_text(const std::vector<std::uint64_t>& seqs) {
  if (seqs.empty()) return "none";
  std::string text;
  for (const std::uint64_t seq : seqs) {
    if (!text.empty()) text += ' ';
    text += std::to_string(seq);
  }
  return text;
}

nlohmann::json event_json(const proto::SpoolEntry& entry) {
  // Each inner pair starts with a string, which makes nlohmann::json build an object here instead
  // of an array.
  return nlohmann::json{{"msg_id", optional_text(entry.msg_id)},
                        {"ts_ms", entry.ts_ms},
                        {"from", entry.from},
                        {"kind", entry.kind},
                        {"body", entry.body},
                        {"json", optional_payload(entry.json)}};
}

// The cell order fixes the table's columns; the payload comes last, where TextTable adds no
// padding.
std::vector<std::string> event_cells(const proto::SpoolEntry& entry) {
  return {readable_time(entry.ts_ms),  display(entry.from), display(entry.kind),
          optional_cell(entry.msg_id), display(entry.body), payload_cell(entry.json)};
}

}  // namespace kiv_link
