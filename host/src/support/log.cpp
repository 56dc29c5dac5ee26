#include "support/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "devlink/utf8.hpp"

namespace kiv_host {

namespace {

std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

void write_all(const std::string& bytes) {
  std::size_t done = 0;
  // At most one retry per byte: a pipe that keeps refusing is given up on.
  for (std::size_t attempts = 0; done < bytes.size() && attempts <= bytes.size(); ++attempts) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return;  // stderr gone (EPIPE with SIGPIPE ignored): nothing to report to
    }
  }
}

void leveled(std::string_view level, std::string_view text) {
  std::string line;
  line.reserve(level.size() + 2 + text.size());
  line.append(level).append(": ").append(text);
  log_line(line);
}

// Where a text of `limit` bytes at most ends without cutting a character.
std::size_t cut_point(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  std::size_t at = limit;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

// The bidirectional controls (U+202A..U+202E embeddings and overrides,
// U+2066..U+2069 isolates) starting at text[i], or 0. They reorder what
// follows them on the reader's screen, so a peer's text could make a line
// read differently from what it holds.
char32_t bidi_control(std::string_view text, std::size_t i) {
  if (i + 2 >= text.size() || static_cast<unsigned char>(text[i]) != 0xE2) return 0;
  const auto b1 = static_cast<unsigned char>(text[i + 1]);
  const auto b2 = static_cast<unsigned char>(text[i + 2]);
  const char32_t cp = 0x2000 + ((b1 & 0x3Fu) << 6) + (b2 & 0x3Fu);
  if ((b1 == 0x80 && cp >= 0x202A && cp <= 0x202E) || (b1 == 0x81 && cp >= 0x2066 && cp <= 0x2069))
    return cp;
  return 0;
}

}  // namespace

std::string escape_log_text(std::string_view raw) {
  const std::string text = devlink::utf8::to_valid_lossy(raw);
  std::string out;
  out.reserve(text.size());
  char hex[12];  // "\uXXXX" and its NUL, with room for any value snprintf could be given
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out.append(hex);
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080..U+009F, the C1 controls
      std::snprintf(hex, sizeof hex, "\\u%04x", next);
      out.append(hex);
      ++i;
    } else if (const char32_t bidi = bidi_control(text, i)) {
      std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(bidi));
      out.append(hex);
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void log_line(std::string_view line) {
  std::string out = escape_log_text(line);
  if (out.size() > kMaxLogLine) {
    const std::size_t dropped = out.size() - cut_point(out, kMaxLogLine);
    out.resize(out.size() - dropped);
    out.append("... (" + std::to_string(dropped) + " more bytes)");
  }
  out.push_back('\n');
  std::lock_guard lock(log_mutex());
  write_all(out);
}

void log_info(std::string_view text) {
  leveled("info", text);
}
void log_warn(std::string_view text) {
  leveled("warn", text);
}
void log_error(std::string_view text) {
  leveled("error", text);
}

}  // namespace kiv_host
