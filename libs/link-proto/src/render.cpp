// The text rendering of responses and records, driven by the same field tables
// as the JSON forms.

#include "devlink/proto/render.hpp"

#include <string>
#include <variant>

#include "devlink/utf8.hpp"
#include "fields.hpp"

namespace devlink::proto {
namespace detail {
namespace {

// Declared ahead so that the optional template below can find it for texts; std::string arguments
// convert to the view.
void render_value(std::string& out, std::string_view text);
void render_value(std::string& out, std::uint64_t value) {
  out.append(std::to_string(value));
}
[[maybe_unused]] void render_value(std::string& out, std::uint32_t value) {
  out.append(std::to_string(value));
}
void render_value(std::string& out, bool value) {
  out.append(value ? "true" : "false");
}
// The rendered form is capitalized, unlike the "in" and "out" that wire_name gives for JSON.
void render_value(std::string& out, Direction dir) {
  out.append(dir == Direction::In ? "In" : "Out");
}

// Absent values stay visible here, while the encoder leaves them out. A present text x renders as
// Some("x"), because the inner call adds the quotes.
template <class T>
void render_value(std::string& out, const std::optional<T>& value) {
  if (!value) {
    out.append("None");
    return;
  }
  out.append("Some(");
  render_value(out, *value);
  out.push_back(')');
}

// Needed before the list overload, which calls it for each element; nested lists come back through
// render_value.
template <class Record>
void render_record(std::string& out, const Record& record);

template <class Record>
void render_value(std::string& out, const std::vector<Record>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i != 0) out.append(", ");
    render_record(out, list[i]);
  }
  out.push_back(']');
}

// "Name { a: 1, b: \"x\" }", or just "Name" for a type without fields.
template <class Record>
void render_record(std::string& out, const Record& record) {
  out.append(Record::name);
  // Decided at compile time, so a type with an empty table, such as Pong, gets no braces at all.
  if constexpr (field_count < Record >> 0) {
    out.append(" { ");
    bool first = true;
    for_each_field<Record>([&](auto f) {
      if (!first) out.append(", ");
      first = false;
      out.append(f.name);
      out.append(": ");
      render_value(out, record.*(f.member));
    });
    out.append(" }");
  }
}

void render_value(std::string& out, std::string_view text) {
  out.push_back('"');
  utf8::append_escaped(out, text);
  out.push_back('"');
}

// Rendering appends to one string throughout, so nested records and lists need no temporaries;
// this starts that string for a top-level value.
template <class T>
std::string render_one(const T& value) {
  std::string out;
  render_record(out, value);
  return out;
}

}  // namespace
}  // namespace detail

std::string render(const Response& response) {
  // The visit picks the active alternative, whose own name opens the text; the JSON tag is not
  // used.
  return std::visit([](const auto& r) { return detail::render_one(r); }, response);
}
std::string render(const HistoryEntry& entry) {
  return detail::render_one(entry);
}
std::string render(const EndpointHistory& history) {
  return detail::render_one(history);
}
std::string render(const SpoolEntry& entry) {
  return detail::render_one(entry);
}
std::string render(Direction direction) {
  std::string out;
  detail::render_value(out, direction);
  return out;
}
// Gives a lone text the same quotes and escapes as a text field inside a record.
std::string render_text(std::string_view text) {
  std::string out;
  detail::render_value(out, text);
  return out;
}

}  // namespace devlink::proto
