// Encoding of requests, responses and the pairing payload into compact JSON.

#include <string>
#include <variant>

#include "devlink/proto/json.hpp"
#include "fields.hpp"
#include "json_writer.hpp"

namespace devlink::proto {
namespace detail {
namespace {

void write_value(JsonWriter& w, const std::string& text) {
  w.string(text);
}
void write_value(JsonWriter& w, std::uint64_t value) {
  w.unsigned_integer(value);
}
// A separate overload is needed because uint32_t converts equally well to uint64_t and to bool,
// which would make the call ambiguous.
void write_value(JsonWriter& w, std::uint32_t value) {
  w.unsigned_integer(value);
}
void write_value(JsonWriter& w, bool value) {
  w.boolean(value);
}
void write_value(JsonWriter& w, Direction dir) {
  w.string(wire_name(dir));
}

// Declared ahead because lists and records recurse into each other: a list writes its records, and
// a record's field may again be a list.
template <class Record>
void write_record(JsonWriter& w, const Record& record);

template <class Record>
void write_value(JsonWriter& w, const std::vector<Record>& list) {
  w.begin_array();
  for (const Record& item : list) write_record(w, item);
  w.end_array();
}

template <class T>
void write_member(JsonWriter& w, std::string_view name, const T& value) {
  w.key(name);
  write_value(w, value);
}

// Absent optionals are left out, not written as null.
template <class T>
void write_member(JsonWriter& w, std::string_view name, const std::optional<T>& value) {
  // The test comes before the key is written, so an absent value leaves neither a key nor a comma
  // behind. The inner call picks the plain overload above.
  if (value) write_member(w, name, *value);
}

// Writes the members without braces, so that write_tagged can put the tag into the same object
// ahead of them.
template <class Record>
void write_fields(JsonWriter& w, const Record& record) {
  for_each_field<Record>([&](auto f) { write_member(w, f.name, record.*(f.member)); });
}

template <class Record>
void write_record(JsonWriter& w, const Record& record) {
  w.begin_object();
  write_fields(w, record);
  w.end_object();
}

template <class Variant>
std::size_t estimate(const Variant& message);

// The tag comes first and the fields follow in table order: a Ping with token `t` becomes
// {"rpc":"ping","token":"t"}.
template <class Variant>
std::string write_tagged(std::string_view tag_key, const Variant& message) {
  JsonWriter w(estimate(message));
  std::visit(
      [&](const auto& m) {
        w.begin_object();
        w.key(tag_key);
        w.string(m.tag);
        write_fields(w, m);
        w.end_object();
      },
      message);
  return std::move(w).take();
}

// Room for the fixed parts of a message plus its texts, so the common case
// encodes without regrowing the buffer.
template <class Variant>
std::size_t estimate(const Variant& message) {
  return std::visit(
      [](const auto& m) {
        // The result is only a reservation, so a low guess costs a regrowth and not correctness. A
        // Ping with a one-byte token gives 64 + 1 + 16 = 81.
        std::size_t size = 64;
        for_each_field<std::decay_t<decltype(m)>>([&](auto f) {
          using V = std::decay_t<decltype(m.*(f.member))>;
          if constexpr (std::is_same_v<V, std::string>) {
            size += (m.*(f.member)).size() + 16;
          } else if constexpr (requires { (m.*(f.member)).size(); }) {
            size += (m.*(f.member)).size() * 160;  // a list of records
          } else {
            // Optionals land here too, as they have no size(); an optional text counts 32 whatever
            // its length.
            size += 32;
          }
        });
        return size;
      },
      message);
}

}  // namespace
}  // namespace detail

std::string_view wire_name(Direction direction) {
  return direction == Direction::In ? "in" : "out";
}

const std::string& token_of(const Request& request) {
  // The spelled-out return type keeps the lambda from returning a copy. The reference points into
  // `request`, so it must not outlive it.
  return std::visit([](const auto& m) -> const std::string& { return m.token; }, request);
}

std::string encode(const Request& request) {
  return detail::write_tagged("rpc", request);
}

std::string encode(const Response& response) {
  return detail::write_tagged("result", response);
}

// The payload has a single shape, so it is written as a plain record with no tag member.
std::string encode(const QrPayload& payload) {
  detail::JsonWriter w(160);
  detail::write_record(w, payload);
  return std::move(w).take();
}

}  // namespace devlink::proto
