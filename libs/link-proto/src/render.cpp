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

constexpr char kHex[] = "0123456789abcdef";

void append_code_escape(std::string& out, char32_t cp) {
  out.append("\\u{");
  char digits[8];
  int n = 0;
  do {
    digits[n++] = kHex[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  while (n > 0) out.push_back(digits[--n]);
  out.push_back('}');
}

// Characters that are written as \u{...} because they would not show, or
// would change how the rest of the line shows: C0 and C1 controls and DEL,
// invisible format characters (soft hyphen, zero-width and bidirectional
// marks, word joiners, the byte order mark, tag characters), the line and
// paragraph separators, and the noncharacters U+FFFE and U+FFFF.
bool printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  if (cp == 0xAD || cp == 0x61C || cp == 0x180E) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) || cp == 0xFFFE || cp == 0xFFFF) return false;
  if (cp == 0xE0001 || (cp >= 0xE0020 && cp <= 0xE007F)) return false;
  return true;
}

void render_value(std::string& out, std::string_view text);
void render_value(std::string& out, std::uint64_t value) { out.append(std::to_string(value)); }
[[maybe_unused]] void render_value(std::string& out, std::uint32_t value) { out.append(std::to_string(value)); }
void render_value(std::string& out, bool value) { out.append(value ? "true" : "false"); }
void render_value(std::string& out, Direction dir) { out.append(dir == Direction::In ? "In" : "Out"); }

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
  if constexpr (field_count<Record> > 0) {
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
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    const std::size_t len = utf8::decode(text, i, cp);
    if (len == 0) {
      // A byte that is not part of well-formed UTF-8 shows as \xNN.
      const auto b = static_cast<unsigned char>(text[i]);
      const char escaped[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
      out.append(escaped, 4);
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      case '\n': out.append("\\n"); break;
      case '\0': out.append("\\0"); break;
      default:
        if (printable(cp)) {
          out.append(text, i, len);
        } else {
          append_code_escape(out, cp);
        }
    }
    i += len;
  }
  out.push_back('"');
}

template <class T>
std::string render_one(const T& value) {
  std::string out;
  render_record(out, value);
  return out;
}

}  // namespace
}  // namespace detail

std::string render(const Response& response) {
  return std::visit([](const auto& r) { return detail::render_one(r); }, response);
}
std::string render(const HistoryEntry& entry) { return detail::render_one(entry); }
std::string render(const EndpointHistory& history) { return detail::render_one(history); }
std::string render(const SpoolEntry& entry) { return detail::render_one(entry); }
std::string render(Direction direction) {
  std::string out;
  detail::render_value(out, direction);
  return out;
}
std::string render_text(std::string_view text) {
  std::string out;
  detail::render_value(out, text);
  return out;
}

}  // namespace devlink::proto
