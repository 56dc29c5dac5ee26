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

namespace detail {

std::string syntax_message(std::string_view text, std::size_t position,
                           const std::string& last_token, const nlohmann::json::exception& error) {
  std::string message = error.what();
  // what() reads "[json.exception.parse_error.101] parse error at line ...".
  if (!message.empty() && message.front() == '[') {
    if (const auto close = message.find("] "); close != std::string::npos) {
      message.erase(0, close + 2);
    }
  }
  // The parser quotes the input it read last in full ("last read: '...'",
  // "number overflow parsing '...'"): raw peer bytes of any length. Only a
  // short escaped excerpt of them stays.
  if (!last_token.empty()) {
    std::string quoted;
    quoted.reserve(last_token.size() + 2);
    quoted.push_back('\'');
    quoted.append(last_token);
    quoted.push_back('\'');
    if (const auto at = message.find(quoted); at != std::string::npos) {
      std::string shown = utf8::excerpt(last_token);
      shown.insert(shown.begin(), '\'');
      shown.push_back('\'');
      message.replace(at, quoted.size(), shown);
    }
  }
  // Syntax errors (ids 1xx) name their place already; others, such as a
  // number too large for a double, do not.
  if (error.id < 100 || error.id >= 200) message += " at " + location(text, position);
  return bounded(std::move(message));
}

std::string nul_message(std::string_view text, std::size_t offset) {
  return bounded("parse error at " + location(text, offset + 1) +
                 ": syntax error while parsing value - unexpected NUL byte; expected end of input");
}

std::string bom_message() {
  return "parse error at line 1, column 1: syntax error while parsing value - unexpected "
         "byte-order mark; expected value";
}

}  // namespace detail
}  // namespace devlink::json
