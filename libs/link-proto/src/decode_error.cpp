/*
 * Builds decode errors that remember where the quoted input sits in the message, so that loggable
 * can shorten that stretch first and then bound the whole line.
 */
#include "devlink/proto/decode_error.hpp"

#include <algorithm>

namespace devlink::proto {

namespace {

// `text` cut to at most `limit` bytes without splitting a character, "..."
// marking a cut.
void append_cut(std::string& out, std::string_view text, std::size_t limit) {
  if (text.size() <= limit) {
    out.append(text);
    return;
  }
  // With a limit of 200, a text of 199 letters and a two-byte character backs up from 200 to 199,
  // so that character is dropped whole.
  std::size_t at = limit;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  out.append(text.substr(0, at));
  out.append("...");
}

}  // namespace

DecodeError DecodeError::quoting(std::string_view before, std::string_view input_excerpt,
                                 std::string_view after) {
  std::string message;
  message.reserve(before.size() + input_excerpt.size() + after.size());
  message.append(before).append(input_excerpt).append(after);
  DecodeError error(std::move(message));
  error.input_at = before.size();
  error.input_size = input_excerpt.size();
  return error;
}

std::string loggable(const DecodeError& error) {
  std::string line;
  if (error.not_json) {
    line = error.not_json->message_without_input;
  } else {
    const std::string_view message = error.message;
    // substr throws when its start is past the end, so the offset is clamped first; a length that
    // runs over is cut by substr itself.
    const std::size_t at = std::min(error.input_at, message.size());
    line.append(message.substr(0, at));
    append_cut(line, message.substr(at, error.input_size), kMaxLoggedInput);
    line.append(message.substr(std::min(message.size(), at + error.input_size)));
  }
  std::string out;
  append_cut(out, line, kMaxLoggedMessage);
  return out;
}

}  // namespace devlink::proto
