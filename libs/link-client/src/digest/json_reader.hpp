#pragma once
// Reading JSON texts for the digest copy, on top of nlohmann's SAX parser.
//
// nlohmann::json::parse reports failures by throwing, and its DOM reader hides
// duplicate members. The pieces here report failures as texts that name the
// problem and its line and column, and let a typed reader (the delta decoder)
// see every event while still collecting parts of the text as JSON values.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "devlink/result.hpp"

namespace devlink::client::detail {

using nlohmann::json;

// "line L, column C" of the byte at `offset` of `text`: lines count from 1,
// the column is the number of bytes read on that line (so it points at the
// last byte of the token that ends at `offset`).
std::string location(std::string_view text, std::size_t offset);

// The message of an error the parser reported at byte `position`, without
// nlohmann's "[json.exception.x.n] " tag and always with a location.
std::string parser_message(std::string_view text, std::size_t position,
                           const json::exception& error);

// Builds one JSON value from SAX events, the way json::parse would (numbers
// keep their kind: unsigned, signed or floating; a member given twice keeps
// its last value). The method set is nlohmann's SAX interface, so the builder
// can be handed to json::sax_parse directly or fed by another reader.
class DomBuilder {
 public:
  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool value) { return scalar(json(value)); }
  bool number_integer(json::number_integer_t value) { return scalar(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return scalar(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t& /*raw*/) {
    return scalar(json(value));
  }
  bool string(json::string_t& value) { return scalar(json(std::move(value))); }
  bool binary(json::binary_t& value) { return scalar(json::binary(std::move(value))); }
  bool start_object(std::size_t /*size_hint*/);
  bool key(json::string_t& name);
  bool end_object() { return end_container(); }
  bool start_array(std::size_t /*size_hint*/);
  bool end_array() { return end_container(); }
  // Only used when the builder is the parser's own handler (see read_json).
  bool parse_error(std::size_t position, const std::string& last_token,
                   const json::exception& error);

  // The value built so far; complete once the outermost container has ended.
  json& value() { return root_; }
  // Set when the builder was the parser's handler and the text was not JSON.
  const std::string& error() const { return error_; }
  void set_text(std::string_view text) { text_ = text; }

 private:
  bool scalar(json value) {
    place(std::move(value));
    return true;
  }
  json* place(json value);
  bool end_container() {
    open_.pop_back();
    return true;
  }

  json root_;
  // The containers still open, innermost last. A pointer to an array element
  // stays valid while it is here: its array gets no new element until it ends.
  std::vector<json*> open_;
  // The member of the innermost open object that waits for its value.
  json* member_ = nullptr;
  std::string_view text_;
  std::string error_;
};

// Parses `text` as one JSON value followed by nothing but whitespace. The
// error is the reader's message (see parser_message).
Result<json, std::string> read_json(std::string_view text);

}  // namespace devlink::client::detail
