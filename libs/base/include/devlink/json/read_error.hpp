#pragma once
// Why the JSON reader refused a text, as a value: what kind of failure, where,
// the excerpt of input it quotes, and the message it gives, so that callers
// decide and log by the fields and never parse the message.

#include <cstddef>
#include <string>

namespace devlink::json {

// Longest message the reader produces, in bytes.
inline constexpr std::size_t kMaxMessageBytes = 256;

// What kind of failure a read ended in.
enum class ReadErrorKind {
  handler_stopped,  // one of the handler's events returned false; the handler holds why
  syntax,           // the text is not one JSON value (the parser's syntax error)
  out_of_range,     // a number the parser cannot hold (too large even for a double)
  nul_byte,         // a raw NUL byte after the value
  byte_order_mark,  // a UTF-8 byte-order mark before the value
};

struct ReadError {
  ReadErrorKind kind = ReadErrorKind::syntax;
  // Where reading stopped: a byte offset into the text, and its "line L,
  // column C" form as location() gives it (lines from 1, the column counts
  // the bytes read on that line).
  std::size_t offset = 0;
  std::size_t line = 1;
  std::size_t column = 0;
  // A short escaped excerpt of the input the message quotes (the token read
  // last, or the number out of range); empty when it quotes none.
  std::string excerpt;
  // The reader's message, made by one formatting function from the fields
  // above and the parser's description: it names the problem and its place,
  // is valid UTF-8 without control characters, quotes input only as
  // `excerpt`, and is at most kMaxMessageBytes long. Empty for
  // handler_stopped.
  std::string message;
  // The message up to where it quotes what was last read: the problem and
  // its place without any input, for logs that must not hold a peer's bytes
  // (a token, say). The whole message when it quotes no input that way.
  std::string message_without_input;

  bool stopped_by_handler() const { return kind == ReadErrorKind::handler_stopped; }
};

}  // namespace devlink::json
