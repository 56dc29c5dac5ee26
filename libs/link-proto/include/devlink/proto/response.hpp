#pragma once
// Responses, host to client: a closed tagged union. On the wire each is one JSON
// object whose "result" member carries the tag. `name` is the variant's name in
// the text rendering that error texts embed.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "devlink/proto/records.hpp"

namespace devlink::proto {

struct Paired {
  static constexpr std::string_view tag = "paired";
  static constexpr std::string_view name = "Paired";
  std::string endpoint;
  std::string host_version;
  friend bool operator==(const Paired&, const Paired&) = default;
};

struct Pong {
  static constexpr std::string_view tag = "pong";
  static constexpr std::string_view name = "Pong";
  friend bool operator==(const Pong&, const Pong&) = default;
};

struct Endpoints {
  static constexpr std::string_view tag = "endpoints";
  static constexpr std::string_view name = "Endpoints";
  std::string json;  // the endpoint listing, passed through as text
  friend bool operator==(const Endpoints&, const Endpoints&) = default;
};

struct SendResult {
  static constexpr std::string_view tag = "send-result";
  static constexpr std::string_view name = "SendResult";
  std::string outcome;
  bool success = false;
  friend bool operator==(const SendResult&, const SendResult&) = default;
};

struct Digest {
  static constexpr std::string_view tag = "digest";
  static constexpr std::string_view name = "Digest";
  std::string json;  // a digest snapshot, as text
  friend bool operator==(const Digest&, const Digest&) = default;
};

struct History {
  static constexpr std::string_view tag = "history";
  static constexpr std::string_view name = "History";
  std::vector<HistoryEntry> entries;
  friend bool operator==(const History&, const History&) = default;
};

struct AllHistory {
  static constexpr std::string_view tag = "all-history";
  static constexpr std::string_view name = "AllHistory";
  std::vector<EndpointHistory> endpoints;
  friend bool operator==(const AllHistory&, const AllHistory&) = default;
};

struct Drained {
  static constexpr std::string_view tag = "drained";
  static constexpr std::string_view name = "Drained";
  std::vector<SpoolEntry> entries;
  friend bool operator==(const Drained&, const Drained&) = default;
};

struct DigestDelta {
  static constexpr std::string_view tag = "digest-delta";
  static constexpr std::string_view name = "DigestDelta";
  std::string delta;  // one digest delta, as text
  friend bool operator==(const DigestDelta&, const DigestDelta&) = default;
};

struct Error {
  static constexpr std::string_view tag = "error";
  static constexpr std::string_view name = "Error";
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

// The whole message of the Error with which the host refuses a request whose
// token it does not know. An error response carries only a message, so this
// fixed word is how a client tells the refusal from the host's other errors.
inline constexpr std::string_view kUnauthorized = "unauthorized";

using Response = std::variant<Paired, Pong, Endpoints, SendResult, Digest, History, AllHistory,
                              Drained, DigestDelta, Error>;

}  // namespace devlink::proto
