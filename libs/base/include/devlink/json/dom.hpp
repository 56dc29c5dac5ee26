#pragma once
// Reading a whole JSON text into a generic value (nlohmann::json, objects
// sorted by key) through the strict reader.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devlink/json/reader.hpp"
#include "devlink/result.hpp"

namespace devlink::json {

// Builds one JSON value from SAX events, the way json::parse would (numbers
// keep their kind: unsigned, signed or floating; a member given twice keeps
// its last value, and the first such name is remembered). A handler of its
// own, or a part of another handler that wants a value built.
class DomBuilder {
 public:
  bool null() { return scalar(value(nullptr)); }
  bool boolean(bool v) { return scalar(value(v)); }
  bool number_integer(value::number_integer_t v) { return scalar(value(v)); }
  bool number_unsigned(value::number_unsigned_t v) { return scalar(value(v)); }
  bool number_float(value::number_float_t v, const value::string_t& /*raw*/) {
    return scalar(value(v));
  }
  bool string(value::string_t& v) { return scalar(value(std::move(v))); }
  bool start_object(std::size_t /*size_hint*/);
  bool key(value::string_t& name);
  bool end_object() { return end_container(); }
  bool start_array(std::size_t /*size_hint*/);
  bool end_array() { return end_container(); }

  // The value built so far; complete once the outermost container has ended.
  value& result() { return root_; }
  // The first member name met twice in one object, if any.
  const std::optional<std::string>& duplicate() const { return duplicate_; }

 private:
  bool scalar(value v) {
    place(std::move(v));
    return true;
  }
  value* place(value v);
  bool end_container() {
    open_.pop_back();
    return true;
  }

  value root_;
  // The containers still open, innermost last. A pointer to an array element
  // stays valid while it is here: its array gets no new element until it ends.
  std::vector<value*> open_;
  // The member of the innermost open object that waits for its value.
  value* member_ = nullptr;
  std::optional<std::string> duplicate_;
};

// Parses `text` as one JSON value (see read); the error is the reader's
// message.
Result<value, std::string> read_value(std::string_view text);

}  // namespace devlink::json
