#include "printer.hpp"

#include <cstdio>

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
