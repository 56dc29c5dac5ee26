#pragma once
// The records that link responses carry: history lines, per-endpoint histories
// and spooled events. Plain values: they own their texts and lists.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devlink::proto {

enum class Direction { In, Out };

// Wire form of a Direction: "in" or "out".
std::string_view wire_name(Direction direction);

// One line of an endpoint's message history.
struct HistoryEntry {
  static constexpr std::string_view name = "HistoryEntry";
  std::optional<std::string> msg_id;
  std::uint64_t ts_ms = 0;
  Direction dir = Direction::In;
  std::string from;
  std::string body;
  std::optional<std::string> json;  // the message's JSON payload, as text
  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

// The history of one endpoint.
struct EndpointHistory {
  static constexpr std::string_view name = "EndpointHistory";
  std::string endpoint;
  std::vector<HistoryEntry> entries;
  friend bool operator==(const EndpointHistory&, const EndpointHistory&) = default;
};

// One event the host keeps for a device until the device drains it.
struct SpoolEntry {
  static constexpr std::string_view name = "SpoolEntry";
  std::optional<std::string> msg_id;
  std::uint64_t ts_ms = 0;
  std::string from;
  std::string kind;
  std::string body;
  std::optional<std::string> json;  // the event's JSON payload, as text
  friend bool operator==(const SpoolEntry&, const SpoolEntry&) = default;
};

}  // namespace devlink::proto
