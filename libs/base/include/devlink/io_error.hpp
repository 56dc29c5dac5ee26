#pragma once
// The error value of every byte-stream operation: a kind the caller can test and
// a short lowercase text the caller prefixes with its own context.

#include <cstddef>
#include <string>
#include <system_error>

namespace devlink {

enum class IoErrorKind {
  InvalidData,    // the bytes arrived but are not what was expected
  UnexpectedEof,  // the stream ended before the requested bytes arrived
  Other,          // the stream itself failed (reset, connection lost, ...)
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string text;
  // Bytes delivered before the failure. For UnexpectedEof, 0 means the stream
  // ended cleanly before the read began; anything else means it ended inside.
  std::size_t transferred = 0;
  // For Other: what failed, as the stream's layer codes it (may be empty).
  std::error_code code{};
};

inline IoError invalid_data(std::string text) {
  return {IoErrorKind::InvalidData, std::move(text), 0};
}
inline IoError unexpected_eof(std::size_t transferred = 0) {
  return {IoErrorKind::UnexpectedEof, "unexpected end of stream", transferred};
}

}  // namespace devlink
