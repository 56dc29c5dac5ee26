// Decoding of delta texts: a strict reader for the record {version, from,
// turns}, run as a handler of the strict JSON reader so that it sees members
// given twice (a DOM would silently keep the last one), skips members it does
// not read without storing them, and can say where a problem lies.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "devlink/client/digest.hpp"
#include "devlink/json/dom.hpp"
#include "devlink/utf8.hpp"

namespace devlink::client {
namespace {

using json = devlink::json::value;

enum class Field { version, from, turns, ignored };
constexpr std::array<const char*, 3> kFieldNames = {"version", "from", "turns"};
constexpr std::size_t kFieldCount = kFieldNames.size();

const char* name_of(Field field) {
  return kFieldNames[static_cast<std::size_t>(field)];
}

// How a value that is not what a member needs is shown in a message.
std::string shown_string(const std::string& value) {
  if (value.size() > 32) return "a string of " + std::to_string(value.size()) + " bytes";
  return "string \"" + utf8::excerpt(value) + "\"";
}

class DeltaReader {
 public:
  DeltaReader(std::string_view text, const char** furthest) : text_(text), furthest_(furthest) {}

  // --- nlohmann SAX interface -------------------------------------------
  bool null() {
    if (capturing()) return turns_.null();
    return top_scalar({"null"});
  }
  bool boolean(bool value) {
    if (capturing()) return turns_.boolean(value);
    return top_scalar({std::string("boolean `") + (value ? "true" : "false") + "`"});
  }
  bool number_unsigned(json::number_unsigned_t value) {
    if (capturing()) return turns_.number_unsigned(value);
    if (depth_ > 1) return true;
    Found found{"integer `" + std::to_string(value) + "`", /*number=*/true};
    found.unsigned_value = value;
    return top_scalar(found);
  }
  bool number_integer(json::number_integer_t value) {
    if (capturing()) return turns_.number_integer(value);
    if (depth_ > 1) return true;
    // Every integer written without a sign arrives as number_unsigned, so this
    // one is negative, or "-0", which carries a sign as well.
    const std::string shown = value == 0 ? std::string("-0") : std::to_string(value);
    return top_scalar({"integer `" + shown + "`", /*number=*/true, /*bad_value=*/true});
  }
  bool number_float(json::number_float_t value, const json::string_t& raw) {
    if (capturing()) return turns_.number_float(value, raw);
    if (depth_ > 1) return true;
    // nlohmann turns integers outside the 64-bit ranges into doubles; those
    // are out of range rather than of the wrong type.
    if (raw.find_first_of(".eE") == std::string::npos) {
      return top_scalar({"integer `" + utf8::excerpt(raw) + "` (out of range)", /*number=*/true,
                         /*bad_value=*/true});
    }
    return top_scalar({"floating point `" + utf8::excerpt(raw) + "`", /*number=*/true});
  }
  bool string(json::string_t& value) {
    if (capturing()) return turns_.string(value);
    if (depth_ > 1) return true;
    return top_scalar({shown_string(value)});
  }

  bool start_object(std::size_t size_hint) {
    if (capturing()) return open_nested() && turns_.start_object(size_hint);
    if (depth_ == 0) return open_root(Form::object);
    if (depth_ == 1 && !enter_member()) return false;
    if (depth_ == 1 && field_ != Field::ignored) return wrong(Found{"object"});
    return open_nested();
  }

  bool start_array(std::size_t size_hint) {
    if (capturing()) return open_nested() && turns_.start_array(size_hint);
    if (depth_ == 0) return open_root(Form::array);
    if (depth_ == 1) {
      if (!enter_member()) return false;
      if (field_ == Field::turns) {
        capturing_turns_ = true;
        return open_nested() && turns_.start_array(size_hint);
      }
      if (field_ != Field::ignored) return wrong(Found{"array"});
    }
    return open_nested();
  }

  bool key(json::string_t& name) {
    if (capturing()) return turns_.key(name);
    if (depth_ > 1) return true;
    field_ = Field::ignored;
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      if (name == kFieldNames[i]) field_ = static_cast<Field>(i);
    }
    if (field_ == Field::ignored) return true;
    bool& seen = seen_[static_cast<std::size_t>(field_)];
    if (seen) return fail_here(std::string("duplicate field `") + name_of(field_) + "`");
    seen = true;
    return true;
  }

  bool end_object() {
    if (depth_ > 1) return close_nested(/*array=*/false);
    depth_ = 0;
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      if (!seen_[i]) return fail_here(std::string("missing field `") + kFieldNames[i] + "`");
    }
    return true;
  }

  bool end_array() {
    if (depth_ > 1) return close_nested(/*array=*/true);
    depth_ = 0;
    if (elements_ < kFieldCount) {
      return fail_here("invalid length " + std::to_string(elements_) +
                       ", expected struct Delta with 3 elements");
    }
    return true;
  }

  // --- results ------------------------------------------------------------
  const std::string& error() const { return error_; }

  // Only after a successful parse: then every member has been seen.
  Delta take() {
    Delta delta;
    delta.version = values_[0];
    delta.from = values_[1];
    delta.turns = std::move(turns_.result().get_ref<json::array_t&>());
    return delta;
  }

 private:
  enum class Form { object, array };

  // A value the reader met where it needs to know its kind.
  struct Found {
    Found(std::string shown_as, bool is_number = false, bool is_bad_value = false)
        : shown(std::move(shown_as)), number(is_number), bad_value(is_bad_value) {}

    std::string shown;  // how a message shows it
    bool number;        // the parser read one character past it
    bool bad_value;     // a number, but not an unsigned one
    std::optional<std::uint64_t> unsigned_value;
  };

  // Inside the "turns" array, where every event goes to the value builder.
  bool capturing() const { return capturing_turns_ && depth_ > 1; }

  bool open_root(Form form) {
    form_ = form;
    depth_ = 1;
    return true;
  }
  bool open_nested() {
    ++depth_;
    return true;
  }
  bool close_nested(bool array) {
    bool ok = true;
    if (capturing()) ok = array ? turns_.end_array() : turns_.end_object();
    --depth_;
    if (depth_ == 1) capturing_turns_ = false;
    return ok;
  }

  // A scalar as the root, as a member's value, or inside an ignored member.
  bool top_scalar(const Found& found) {
    if (depth_ > 1) return true;
    if (depth_ == 1 && !enter_member(found.number)) return false;
    if (depth_ == 1 && field_ == Field::ignored) return true;
    if (depth_ == 1 && field_ != Field::turns && found.unsigned_value) {
      values_[static_cast<std::size_t>(field_)] = *found.unsigned_value;
      return true;
    }
    return wrong(found);
  }

  // Decides which member the value about to come belongs to. In the object
  // form key() did; in the array form its position does, and a fourth
  // element is refused (`number`: that element is a number, see fail_here).
  bool enter_member(bool number = false) {
    if (form_ == Form::object) return true;
    if (elements_ >= kFieldCount) {
      return fail_here(
          "invalid length: more than 3 elements, expected struct Delta with 3 elements", number);
    }
    field_ = static_cast<Field>(elements_);
    seen_[elements_] = true;
    ++elements_;
    return true;
  }

  bool wrong(const Found& found) {
    if (depth_ == 0) {
      return fail_here("invalid type: " + found.shown + ", expected struct Delta", found.number);
    }
    const bool integer_field = field_ != Field::turns;
    const std::string problem =
        integer_field && found.bad_value ? "invalid value: " : "invalid type: ";
    const std::string expected = integer_field ? "an unsigned 64-bit integer" : "an array";
    return fail_here(
        problem + found.shown + ", expected " + expected + " for `" + name_of(field_) + "`",
        found.number);
  }

  // Records a failure placed at the end of the token just read. Reading a
  // number makes the parser look one character past it (unless the text ends
  // there); that character is not part of the token.
  bool fail_here(const std::string& message, bool number = false) {
    auto offset = static_cast<std::size_t>(*furthest_ - text_.data());
    if (number && offset > 0 && offset <= text_.size()) {
      const char last = text_[offset - 1];
      const bool in_number = (last >= '0' && last <= '9') || last == '.' || last == 'e' ||
                             last == 'E' || last == '+' || last == '-';
      if (!in_number) --offset;
    }
    error_ = message + " at " + devlink::json::location(text_, offset);
    return false;
  }

  std::string_view text_;
  const char** furthest_;
  std::string error_;

  Form form_ = Form::object;
  // 0 outside the root, 1 directly inside it, more inside a member's value.
  std::size_t depth_ = 0;
  Field field_ = Field::ignored;  // the member whose value comes next
  std::array<bool, kFieldCount> seen_{};
  std::size_t elements_ = 0;               // array form: elements met so far
  std::array<std::uint64_t, 2> values_{};  // version, from
  bool capturing_turns_ = false;
  devlink::json::DomBuilder turns_;
};

}  // namespace

Result<Delta, LinkError> Delta::parse(std::string_view text) {
  const char* furthest = text.data();
  DeltaReader reader(text, &furthest);
  if (auto read = devlink::json::read(text, reader, &furthest); !read) {
    const auto& failure = read.error();
    return fail(
        LinkError{"bad delta: " + (failure.stopped_by_handler() ? reader.error() : failure.message),
                  link_errc::malformed_answer});
  }
  return reader.take();
}

}  // namespace devlink::client
