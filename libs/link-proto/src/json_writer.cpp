#include "json_writer.hpp"

#include <array>
#include <charconv>

namespace devlink::proto::detail {
namespace {

// For each byte: 0 = written as is, otherwise the character after the
// backslash ('u' meaning \u00XX). Only '"', '\' and bytes below 0x20 escape;
// U+007F and every byte of a multi-byte UTF-8 sequence pass unchanged.
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}
constexpr std::array<char, 256> kEscape = make_escape_table();

}  // namespace

void JsonWriter::string(std::string_view text) {
  separator();
  out_.push_back('"');
  const char* run = text.data();
  const char* const end = text.data() + text.size();
  for (const char* p = run; p != end; ++p) {
    const char escape = kEscape[static_cast<unsigned char>(*p)];
    if (escape == 0) continue;
    out_.append(run, p);
    out_.push_back('\\');
    out_.push_back(escape);
    if (escape == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto byte = static_cast<unsigned char>(*p);
      const char digits[4] = {'0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
      out_.append(digits, 4);
    }
    run = p + 1;
  }
  out_.append(run, end);
  out_.push_back('"');
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
  separator();
  char digits[20];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out_.append(digits, result.ptr);
}

}  // namespace devlink::proto::detail
