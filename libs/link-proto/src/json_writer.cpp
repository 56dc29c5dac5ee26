#include "json_writer.hpp"

#include <array>
#include <charconv>

#include "devlink/utf8.hpp"

namespace devlink::proto::detail {
namespace {

// For each byte: 0 = written as is, kMultiByte = the lead of a UTF-8
// sequence to check, otherwise the character after the backslash ('u' meaning
// \u00XX). Only '"', '\' and bytes below 0x20 escape; U+007F and every
// well-formed multi-byte UTF-8 sequence pass unchanged.
constexpr char kMultiByte = 1;

constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  for (int c = 0x80; c < 0x100; ++c) table[c] = kMultiByte;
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
    if (escape == kMultiByte) {
      // Well-formed sequences pass as they are; each byte of an ill-formed
      // one becomes U+FFFD, so the output is always valid UTF-8.
      char32_t code_point;
      const std::size_t len =
          utf8::decode(text, static_cast<std::size_t>(p - text.data()), code_point);
      if (len != 0) {
        p += len - 1;
        continue;
      }
      out_.append(run, p);
      out_.append("\xEF\xBF\xBD");
      run = p + 1;
      continue;
    }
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
