#include "devlink/json/reader.hpp"

#include <algorithm>

#include "devlink/utf8.hpp"

namespace devlink::json {
namespace {

// Makes a message safe to pass on: valid UTF-8 and at most kMaxMessageBytes,
// cut at a character boundary.
std::string bounded(std::string message) {
  if (!utf8::is_valid(message)) message = utf8::to_valid_lossy(message);
  if (message.size() <= kMaxMessageBytes) return message;
  constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  std::size_t cut = kMaxMessageBytes - kEllipsis.size();
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  message.resize(cut);
  message.append(kEllipsis);
  return message;
}

}  // namespace

std::string location(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const auto last_break = before.rfind('\n');
  const std::size_t column =
      last_break == std::string_view::npos ? offset : offset - last_break - 1;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

namespace {

// How a message quotes the input it read.
enum class Quote {
  none,
  last_read,  // "<problem>; last read: '<excerpt>'<rest>"
  inline_,    // "<problem>'<excerpt>'<rest>", e.g. "number overflow parsing '1000...'"
};

constexpr std::string_view kLastRead = "; last read: ";

// The one formatting function for the reader's errors: the message is
// `problem`, the quoted excerpt of the input (if any), then `rest`, made safe
// to pass on; the message without input keeps `problem` alone when the
// quotation is of what was last read and survived the bound.
ReadError make_error(ReadErrorKind kind, std::string_view text, std::size_t offset,
                     std::string problem, Quote quote, std::string excerpt, std::string rest) {
  ReadError error;
  error.kind = kind;
  error.offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, error.offset);
  error.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const auto last_break = before.rfind('\n');
  // The parser counts the end of the input as a byte read, so its place may
  // lie one past the text; the column says so as the parser's message does.
  error.column = last_break == std::string_view::npos ? offset : offset - last_break - 1;
  std::string message = problem;
  if (quote == Quote::last_read) message.append(kLastRead);
  if (quote != Quote::none) {
    message.push_back('\'');
    message.append(excerpt);
    message.push_back('\'');
  }
  message.append(rest);
  error.message = bounded(std::move(message));
  error.message_without_input = error.message;
  if (quote == Quote::last_read && error.message.size() >= problem.size() &&
      std::string_view(error.message).substr(problem.size()).starts_with("; last read:")) {
    error.message_without_input.resize(problem.size());
  }
  error.excerpt = std::move(excerpt);
  return error;
}

}  // namespace

namespace detail {

ReadError syntax_error(std::string_view text, std::size_t position, const std::string& last_token,
                       const nlohmann::json::exception& error) {
  std::string message = error.what();
  // what() reads "[json.exception.parse_error.101] parse error at line ...".
  if (!message.empty() && message.front() == '[') {
    if (const auto close = message.find("] "); close != std::string::npos) {
      message.erase(0, close + 2);
    }
  }
  // Syntax errors (ids 1xx) name their place already; others, such as a
  // number too large for a double, do not.
  const bool placed = error.id >= 100 && error.id < 200;
  const std::string place = placed ? "" : " at " + location(text, position);
  const ReadErrorKind kind = placed ? ReadErrorKind::syntax : ReadErrorKind::out_of_range;
  // The parser quotes the input it read last in full ("last read: '...'",
  // "number overflow parsing '...'"): raw peer bytes of any length. Only a
  // short escaped excerpt of them stays.
  if (!last_token.empty()) {
    const std::string quoted = "'" + last_token + "'";
    if (const auto at = message.find(quoted); at != std::string::npos) {
      std::string problem = message.substr(0, at);
      std::string rest = message.substr(at + quoted.size()) + place;
      Quote quote = Quote::inline_;
      if (std::string_view(problem).ends_with(kLastRead)) {
        problem.resize(problem.size() - kLastRead.size());
        quote = Quote::last_read;
      }
      return make_error(kind, text, position, std::move(problem), quote, utf8::excerpt(last_token),
                        std::move(rest));
    }
  }
  return make_error(kind, text, position, std::move(message) + place, Quote::none, "", "");
}

ReadError nul_error(std::string_view text, std::size_t offset) {
  return make_error(ReadErrorKind::nul_byte, text, offset + 1,
                    "parse error at " + location(text, offset + 1) +
                        ": syntax error while parsing value - unexpected NUL byte; expected end "
                        "of input",
                    Quote::none, "", "");
}

ReadError bom_error() {
  return make_error(ReadErrorKind::byte_order_mark, kByteOrderMark, 1,
                    "parse error at line 1, column 1: syntax error while parsing value - "
                    "unexpected byte-order mark; expected value",
                    Quote::none, "", "");
}

}  // namespace detail
}  // namespace devlink::json
