#pragma once
// A compact JSON writer for the link's fixed message shapes. It appends to one
// string and never builds a document tree, which is what makes encoding cheap.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace devlink::proto::detail {

class JsonWriter {
 public:
  explicit JsonWriter(std::size_t reserve = 128) { out_.reserve(reserve); }

  // Containers may be values of a member or elements of an array; the writer
  // places the commas.
  void begin_object() {
    separator();
    out_.push_back('{');
    first_ = true;
  }
  void end_object() {
    out_.push_back('}');
    first_ = false;
  }
  void begin_array() {
    separator();
    out_.push_back('[');
    first_ = true;
  }
  void end_array() {
    out_.push_back(']');
    first_ = false;
  }

  // Starts a member. Keys are the fixed field names, which need no escaping.
  void key(std::string_view name) {
    separator();
    out_.push_back('"');
    out_.append(name);
    out_.append("\":", 2);
    first_ = true;  // the value follows the colon without a separator
  }

  void string(std::string_view text);
  void unsigned_integer(std::uint64_t value);
  void boolean(bool value) {
    separator();
    out_.append(value ? "true" : "false");
  }

  void member(std::string_view name, std::string_view text) {
    key(name);
    string(text);
  }
  void member(std::string_view name, std::uint64_t value) {
    key(name);
    unsigned_integer(value);
  }
  void member_flag(std::string_view name, bool value) {
    key(name);
    boolean(value);
  }
  // Absent optionals are left out entirely.
  void member(std::string_view name, const std::optional<std::string>& text) {
    if (text) member(name, std::string_view(*text));
  }

  std::string take() && { return std::move(out_); }

 private:
  void separator() {
    if (!first_) out_.push_back(',');
    first_ = false;
  }

  std::string out_;
  bool first_ = true;
};

}  // namespace devlink::proto::detail
