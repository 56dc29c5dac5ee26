#include "printer.hpp"

#include <cstdio>

#include "devlink/json/dom.hpp"
#include "devlink/utf8.hpp"
#include "text_table.hpp"

namespace kiv_link {
namespace {

void write_line(std::FILE* stream, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace

std::string display(std::string_view text) {
  std::string out;
  devlink::utf8::append_escaped(out, text, devlink::utf8::Quotes::Keep);
  return out;
}

std::string display_json(const nlohmann::json& value) {
  // JSON's own escapes already make every control character below U+0020
  // visible; the characters it leaves raw get display()'s escapes, one by
  // one, so that JSON's backslashes are not escaped a second time.
  const std::string text =
      value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t code_point = 0;
    const std::size_t len = devlink::utf8::decode(text, i, code_point);
    const std::size_t take = len == 0 ? 1 : len;
    const std::string_view one(text.data() + i, take);
    if (one == "\\" || one == "\"") {
      out += one;
    } else {
      devlink::utf8::append_escaped(out, one, devlink::utf8::Quotes::Keep);
    }
    i += take;
  }
  return out;
}

std::string display_json_text(std::string_view text) {
  auto value = devlink::json::read_value(text);
  return value ? display_json(*value) : display(text);
}

nlohmann::json json_member(std::string_view text) {
  auto value = devlink::json::read_value(text);
  return value ? std::move(value).value() : nlohmann::json(text);
}

std::string json_line(const nlohmann::json& doc) {
  // Texts in a document come from the host, which sends valid UTF-8; an
  // ill-formed byte would still be replaced rather than throw.
  return doc.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
}

void Printer::document(const nlohmann::json& doc) const {
  write_line(stdout, json_line(doc));
}

void Printer::text(std::string_view line) const {
  write_line(stdout, line);
}

void Printer::table(const TextTable& table) const {
  for (const std::string& line : table.lines()) write_line(stdout, line);
}

void print_error(std::string_view text) {
  write_line(stderr, display(text));
}

}  // namespace kiv_link
