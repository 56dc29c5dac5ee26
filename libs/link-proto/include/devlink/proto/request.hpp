#pragma once
// Requests, client to host: a closed tagged union. On the wire each is one JSON
// object whose "rpc" member carries the tag; every variant carries the pairing
// token first. Member order here is the order on the wire.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace devlink::proto {

struct Pair {
  static constexpr std::string_view tag = "pair";
  std::string token;
  std::string device;
  friend bool operator==(const Pair&, const Pair&) = default;
};

struct Ping {
  static constexpr std::string_view tag = "ping";
  std::string token;
  friend bool operator==(const Ping&, const Ping&) = default;
};

struct ListEndpoints {
  static constexpr std::string_view tag = "list-endpoints";
  std::string token;
  friend bool operator==(const ListEndpoints&, const ListEndpoints&) = default;
};

struct Send {
  static constexpr std::string_view tag = "send";
  std::string token;
  std::string target;
  std::string from;
  std::string json_payload;  // a JSON document, carried as text
  std::string body;
  friend bool operator==(const Send&, const Send&) = default;
};

struct DigestSnapshot {
  static constexpr std::string_view tag = "digest-snapshot";
  std::string token;
  std::string endpoint;
  std::optional<std::uint64_t> after;  // sequence cursor; left off the wire when absent
  friend bool operator==(const DigestSnapshot&, const DigestSnapshot&) = default;
};

struct DigestFollow {
  static constexpr std::string_view tag = "digest-follow";
  std::string token;
  std::string endpoint;
  friend bool operator==(const DigestFollow&, const DigestFollow&) = default;
};

struct HistoryFetch {
  static constexpr std::string_view tag = "history-fetch";
  std::string token;
  std::string endpoint;
  std::uint32_t limit = 0;
  friend bool operator==(const HistoryFetch&, const HistoryFetch&) = default;
};

struct HistoryFetchAll {
  static constexpr std::string_view tag = "history-fetch-all";
  std::string token;
  std::uint32_t limit = 0;
  friend bool operator==(const HistoryFetchAll&, const HistoryFetchAll&) = default;
};

struct SpoolDrain {
  static constexpr std::string_view tag = "spool-drain";
  std::string token;
  std::string device;
  friend bool operator==(const SpoolDrain&, const SpoolDrain&) = default;
};

using Request = std::variant<Pair, Ping, ListEndpoints, Send, DigestSnapshot, DigestFollow,
                             HistoryFetch, HistoryFetchAll, SpoolDrain>;

// The pairing token every request carries.
const std::string& token_of(const Request& request);

}  // namespace devlink::proto
