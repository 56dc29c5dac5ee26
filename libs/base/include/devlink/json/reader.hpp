#pragma once
// The one strict JSON reader every layer uses: nlohmann-json's SAX parser,
// held to exactly one JSON value with only whitespace around it, and with
// messages that are safe to send to a peer or log.
//
// Handlers implement nlohmann's SAX events (null, boolean, number_integer,
// number_unsigned, number_float, string, start_object, key, end_object,
// start_array, end_array); `binary` and `parse_error` are optional and never
// needed for JSON text. A handler skips what it does not want simply by not
// storing it: the parser hands every string to the handler by reference into
// its one reused buffer, so a skipped value costs no allocation.

#include <cstddef>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "devlink/json/read_error.hpp"
#include "devlink/result.hpp"

namespace devlink::json {

using value = nlohmann::json;

// "line L, column C" of the byte at `offset` of `text`: lines count from 1,
// the column is the number of bytes read on that line (so it points at the
// last byte of the token that ends at `offset`).
std::string location(std::string_view text, std::size_t offset);

namespace detail {

ReadError syntax_error(std::string_view text, std::size_t position, const std::string& last_token,
                       const nlohmann::json::exception& error);
ReadError nul_error(std::string_view text, std::size_t offset);
ReadError bom_error();

// The UTF-8 byte-order mark, which nlohmann's lexer skips at the start of
// its input although no JSON text may hold one there.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A character iterator that records how far the parser has read, so that a
// handler can place its own errors in the text (SAX events carry no position).
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}
  reference operator*() const { return *at_; }
  TrackingIterator& operator++() {
    *furthest_ = ++at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) {
    return a.at_ == b.at_;
  }

 private:
  const char* at_;
  const char** furthest_;
};

// Forwards the parser's events to the caller's handler and turns a parse
// error into the reader's error.
template <class Handler>
class Events {
 public:
  using json = nlohmann::json;

  Events(std::string_view text, Handler& handler) : text_(text), handler_(handler) {
    error_.kind = ReadErrorKind::handler_stopped;
  }

  bool null() { return handler_.null(); }
  bool boolean(bool v) { return handler_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return handler_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return handler_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& raw) {
    return handler_.number_float(v, raw);
  }
  bool string(json::string_t& v) { return handler_.string(v); }
  bool binary(json::binary_t& v) {
    if constexpr (requires { handler_.binary(v); }) {
      return handler_.binary(v);
    } else {
      return false;  // the JSON text reader never produces binary values
    }
  }
  bool start_object(std::size_t n) { return handler_.start_object(n); }
  bool key(json::string_t& name) { return handler_.key(name); }
  bool end_object() { return handler_.end_object(); }
  bool start_array(std::size_t n) { return handler_.start_array(n); }
  bool end_array() { return handler_.end_array(); }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const json::exception& error) {
    error_ = syntax_error(text_, position, last_token, error);
    return false;
  }

  // The parser's error, or handler_stopped when none was reported.
  ReadError take_error() { return std::move(error_); }

 private:
  std::string_view text_;
  Handler& handler_;
  ReadError error_;
};

}  // namespace detail

// Reads `text` as exactly one JSON value with optional whitespace before and
// after it, feeding its events to `handler` (borrowed for the call); a
// byte-order mark before the value is no whitespace and fails. Strings
// must be valid UTF-8; a raw NUL byte anywhere fails the read (no JSON text
// holds one). When `furthest` is given, *furthest follows the parser through
// the text (one byte past the last byte read), at some cost in speed.
template <class Handler>
Result<void, ReadError> read(std::string_view text, Handler& handler,
                             const char** furthest = nullptr) {
  if (text.starts_with(detail::kByteOrderMark)) {
    if (furthest) *furthest = text.data();
    return fail(detail::bom_error());
  }
  detail::Events<Handler> events(text, handler);
  bool ok;
  if (furthest) {
    *furthest = text.data();
    const detail::TrackingIterator first(text.data(), furthest);
    const detail::TrackingIterator last(text.data() + text.size(), furthest);
    ok = nlohmann::json::sax_parse(first, last, &events, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } else {
    ok = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &events,
                                   nlohmann::json::input_format_t::json, /*strict=*/true,
                                   /*ignore_comments=*/false);
  }
  if (!ok) {
    return fail(events.take_error());
  }
  // nlohmann's lexer takes a NUL byte for the end of the input, so a value
  // followed by NUL and anything at all passes the parse above. A NUL inside
  // or before the value has already failed it, so one found now lies after.
  if (const void* nul = std::memchr(text.data(), 0, text.size())) {
    const auto offset = static_cast<std::size_t>(static_cast<const char*>(nul) - text.data());
    return fail(detail::nul_error(text, offset));
  }
  return {};
}

}  // namespace devlink::json
