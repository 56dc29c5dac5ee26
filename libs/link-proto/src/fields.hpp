/*
 * Describes each message and record type as a compile-time tuple that pairs a JSON name with a
 * pointer to the member. A type selects its table by overload: fields_of wraps it in an empty Tag
 * and calls the matching `fields`. for_each_field and field_names then unpack that tuple, so
 * callers write one generic callback instead of code for each type. The tuple's order is the order
 * of the encoded members and of the rendered text, and a member left out of its table appears in
 * neither.
 */
#pragma once
// One table of fields per message and record type, in declaration order. The
// encoder, the decoder and the text rendering all walk these tables, so the
// three can never disagree on a name or an order.

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "devlink/proto/qr_payload.hpp"
#include "devlink/proto/records.hpp"
#include "devlink/proto/request.hpp"
#include "devlink/proto/response.hpp"

namespace devlink::proto::detail {

// The member pointer is not tied to an object, so one constant table serves every instance;
// `record.*(f.member)` reads the value from the record at hand.
template <class Owner, class T>
struct Field {
  std::string_view name;
  T Owner::*member;
};

// Deduces the owner and the value type from the member pointer, so a table entry needs only the
// name and the pointer.
template <class Owner, class T>
constexpr Field<Owner, T> field(std::string_view name, T Owner::*member) {
  return {name, member};
}

// Carries a type as an empty value, so an overload can be chosen without constructing a message.
template <class T>
using Tag = std::type_identity<T>;

// The tables are laid out by hand, a field's name beside its member.
// clang-format off
// Records.
constexpr auto fields(Tag<HistoryEntry>) {
  using T = HistoryEntry;
  return std::tuple{field("msg_id", &T::msg_id), field("ts_ms", &T::ts_ms), field("dir", &T::dir),
                    field("from", &T::from),     field("body", &T::body),   field("json", &T::json)};
}
constexpr auto fields(Tag<EndpointHistory>) {
  // Only the list itself is named here; its elements are walked through the table of their own
  // record type.
  return std::tuple{field("endpoint", &EndpointHistory::endpoint),
                    field("entries", &EndpointHistory::entries)};
}
constexpr auto fields(Tag<SpoolEntry>) {
  using T = SpoolEntry;
  return std::tuple{field("msg_id", &T::msg_id), field("ts_ms", &T::ts_ms), field("from", &T::from),
                    field("kind", &T::kind),     field("body", &T::body),   field("json", &T::json)};
}
constexpr auto fields(Tag<QrPayload>) {
  using T = QrPayload;
  return std::tuple{field("v", &T::v), field("node", &T::node), field("endpoint", &T::endpoint),
                    field("token", &T::token)};
}

// Requests: the token first, then the variant's own fields.
constexpr auto fields(Tag<Pair>) {
  return std::tuple{field("token", &Pair::token), field("device", &Pair::device)};
}
// The tag is not listed in any request table, because write_tagged adds it from the type's `tag`.
constexpr auto fields(Tag<Ping>) { return std::tuple{field("token", &Ping::token)}; }
constexpr auto fields(Tag<ListEndpoints>) {
  return std::tuple{field("token", &ListEndpoints::token)};
}
constexpr auto fields(Tag<Send>) {
  using T = Send;
  return std::tuple{field("token", &T::token), field("target", &T::target), field("from", &T::from),
                    field("json_payload", &T::json_payload), field("body", &T::body)};
}
constexpr auto fields(Tag<DigestSnapshot>) {
  using T = DigestSnapshot;
  return std::tuple{field("token", &T::token), field("endpoint", &T::endpoint),
                    field("after", &T::after)};
}
constexpr auto fields(Tag<DigestFollow>) {
  return std::tuple{field("token", &DigestFollow::token),
                    field("endpoint", &DigestFollow::endpoint)};
}
constexpr auto fields(Tag<HistoryFetch>) {
  using T = HistoryFetch;
  return std::tuple{field("token", &T::token), field("endpoint", &T::endpoint),
                    field("limit", &T::limit)};
}
constexpr auto fields(Tag<HistoryFetchAll>) {
  return std::tuple{field("token", &HistoryFetchAll::token),
                    field("limit", &HistoryFetchAll::limit)};
}
constexpr auto fields(Tag<SpoolDrain>) {
  return std::tuple{field("token", &SpoolDrain::token), field("device", &SpoolDrain::device)};
}

// Responses.
constexpr auto fields(Tag<Paired>) {
  return std::tuple{field("endpoint", &Paired::endpoint),
                    field("host_version", &Paired::host_version)};
}
// An empty tuple is a valid table: for_each_field then calls nothing, the encoder writes only the
// tag, and the rendering is the bare name.
constexpr auto fields(Tag<Pong>) { return std::tuple{}; }
constexpr auto fields(Tag<Endpoints>) { return std::tuple{field("json", &Endpoints::json)}; }
constexpr auto fields(Tag<SendResult>) {
  return std::tuple{field("outcome", &SendResult::outcome), field("success", &SendResult::success)};
}
constexpr auto fields(Tag<Digest>) { return std::tuple{field("json", &Digest::json)}; }
constexpr auto fields(Tag<History>) { return std::tuple{field("entries", &History::entries)}; }
constexpr auto fields(Tag<AllHistory>) {
  return std::tuple{field("endpoints", &AllHistory::endpoints)};
}
constexpr auto fields(Tag<Drained>) { return std::tuple{field("entries", &Drained::entries)}; }
constexpr auto fields(Tag<DigestDelta>) { return std::tuple{field("delta", &DigestDelta::delta)}; }
constexpr auto fields(Tag<Error>) { return std::tuple{field("message", &Error::message)}; }

// New `fields` overloads must stand above this template. Argument-dependent lookup on a Tag
// searches std and the record's own namespace, not `detail`, so an overload declared further down
// would not be found.
template <class T>
constexpr auto fields_of() {
  return fields(Tag<T>{});
}
// clang-format on

template <class T>
constexpr std::size_t field_count = std::tuple_size_v<decltype(fields_of<T>())>;

// The field names of T, in order.
template <class T>
constexpr auto field_names() {
  // The views point at string literals, so the array may outlive the tuple it was built from. For
  // Ping it holds just "token".
  return std::apply([](auto... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
                    fields_of<T>());
}

// Calls fn(field) for each field of T, in order.
template <class T, class Fn>
constexpr void for_each_field(Fn&& fn) {
  // The comma fold runs strictly left to right, which is what guarantees the order, and it is also
  // valid for an empty pack. `fn` is called repeatedly, so it is not forwarded.
  std::apply([&](auto... f) { (fn(f), ...); }, fields_of<T>());
}

}  // namespace devlink::proto::detail
