#pragma once
// Why a text did not decode as a link message, and the form of that reason a
// log line may hold.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "devlink/json/read_error.hpp"

namespace devlink::proto {

// Why a text did not decode: the JSON reader's message, naming the member and
// its place where there is one (e.g. "missing field `entries[0].ts_ms`").
struct DecodeError {
  DecodeError(std::string message, std::optional<json::ReadError> not_json = std::nullopt)
      : message(std::move(message)), not_json(std::move(not_json)) {}

  // A message that quotes a text taken from the input: `before`, the
  // excerpt, then `after`, with the excerpt's place kept.
  static DecodeError quoting(std::string_view before, std::string_view input_excerpt,
                             std::string_view after);

  std::string message;
  // Set when the text is not one JSON value: the reader's error, whose
  // message is `message`.
  std::optional<json::ReadError> not_json;
  // Where `message` quotes a text taken from the input (an unknown tag, a
  // value not among those allowed): the excerpt's first byte and its size.
  // The size is 0 when it quotes none.
  std::size_t input_at = 0;
  std::size_t input_size = 0;
};

// How much of the input a log line keeps, in bytes.
inline constexpr std::size_t kMaxLoggedInput = 12;
inline constexpr std::size_t kMaxLoggedMessage = 200;

// The message as a log line may hold it (a peer's input may be a token):
// without the input the JSON reader quotes, a text quoted from the input cut
// to kMaxLoggedInput bytes, and the whole to kMaxLoggedMessage bytes, each
// cut at a character boundary and marked "...". Valid UTF-8 without control
// characters, as the message is. The peer that sent the input gets `message`
// whole.
std::string loggable(const DecodeError& error);

}  // namespace devlink::proto
