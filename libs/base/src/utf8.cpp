#include "devlink/utf8.hpp"

namespace devlink::utf8 {

std::size_t decode(std::string_view text, std::size_t i, char32_t& code_point) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  std::size_t len;
  char32_t min;
  if (b0 < 0x80) {
    code_point = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, code_point = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, code_point = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, code_point = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code_point = (code_point << 6) | (byte(i + k) & 0x3F);
  }
  if (code_point < min || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    return 0;
  }
  return len;
}

bool is_valid(std::string_view text) {
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = decode(text, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string to_valid_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char32_t cp;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = decode(text, i, cp);
    if (len == 0) {
      out.append("\xEF\xBF\xBD");  // U+FFFD
      ++i;
    } else {
      out.append(text, i, len);
      i += len;
    }
  }
  return out;
}

}  // namespace devlink::utf8

namespace devlink::utf8 {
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

}  // namespace

void append_escaped(std::string& out, std::string_view text, Quotes quotes) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    const std::size_t len = decode(text, i, cp);
    if (len == 0) {
      // A byte that is not part of well-formed UTF-8 shows as \xNN.
      const auto b = static_cast<unsigned char>(text[i]);
      const char escaped[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
      out.append(escaped, 4);
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        if (quotes == Quotes::Escape) {
          out.append("\\\"");
        } else {
          out.push_back('"');
        }
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\0':
        out.append("\\0");
        break;
      default:
        if (printable(cp)) {
          out.append(text, i, len);
        } else {
          append_code_escape(out, cp);
        }
    }
    i += len;
  }
}

std::string excerpt(std::string_view text, std::size_t max_bytes) {
  std::string out;
  if (text.size() <= max_bytes) {
    append_escaped(out, text);
    return out;
  }
  // Cut before a continuation byte would split a character; a cut ill-formed
  // sequence shows as \xNN bytes either way.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80 && max_bytes - cut < 3) {
    --cut;
  }
  append_escaped(out, text.substr(0, cut));
  out.append("\xE2\x80\xA6");  // U+2026, the text goes on
  return out;
}

}  // namespace devlink::utf8
