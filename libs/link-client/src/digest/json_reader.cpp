/*
 * Turns a JSON text into a value tree or into an error message that names a place. read_json runs
 * nlohmann's SAX parser with a DomBuilder as handler, whose events hang each new value in the
 * innermost open container through place. On a syntax error the parser calls parse_error, which
 * stores the text from parser_message for read_json to return.
 */
#include "json_reader.hpp"

#include <algorithm>
#include <utility>

namespace devlink::client::detail {

std::string location(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  const std::string_view before = text.substr(0, offset);
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const auto last_break = before.rfind('\n');
  const std::size_t column =
      last_break == std::string_view::npos ? offset : offset - last_break - 1;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::string parser_message(std::string_view text, std::size_t position,
                           const json::exception& error) {
  std::string message = error.what();
  // what() reads "[json.exception.parse_error.101] parse error at line ...".
  if (!message.empty() && message.front() == '[') {
    if (const auto close = message.find("] "); close != std::string::npos) {
      message.erase(0, close + 2);
    }
  }
  // Syntax errors (ids 1xx) name their place already; others, such as a
  // number too large for a double, do not.
  if (error.id < 100 || error.id >= 200) {
    message += " at " + location(text, position);
  }
  return message;
}

json* DomBuilder::place(json value) {
  if (open_.empty()) {
    root_ = std::move(value);
    return &root_;
  }
  json& container = *open_.back();
  if (container.is_array()) {
    auto& elements = container.get_ref<json::array_t&>();
    elements.push_back(std::move(value));
    return &elements.back();
  }
  *member_ = std::move(value);
  return member_;
}

bool DomBuilder::start_object(std::size_t) {
  open_.push_back(place(json(json::value_t::object)));
  return true;
}

bool DomBuilder::start_array(std::size_t) {
  open_.push_back(place(json(json::value_t::array)));
  return true;
}

bool DomBuilder::key(json::string_t& name) {
  // A repeated name finds the existing slot, so its later value overwrites the earlier one. The
  // pointer must be set before the value's event, because place writes through it.
  member_ = &open_.back()->get_ref<json::object_t&>()[std::move(name)];
  return true;
}

bool DomBuilder::parse_error(std::size_t position, const std::string&,
                             const json::exception& error) {
  error_ = parser_message(text_, position, error);
  return false;
}

Result<json, std::string> read_json(std::string_view text) {
  DomBuilder builder;
  // Needed before parsing starts, since parse_error works out locations from this text.
  builder.set_text(text);
  // strict: only whitespace may follow the value.
  if (!json::sax_parse(text.data(), text.data() + text.size(), &builder,
                       json::input_format_t::json, /*strict=*/true)) {
    return fail(builder.error());
  }
  return std::move(builder.value());
}

}  // namespace devlink::client::detail
