// Strict decoding of requests, responses and the pairing payload. The text is
// read once into a JsonTree that keeps only the members some variant reads
// (and marks those given twice), then each type's field table drives the
// typed reading. Error messages name the member and its place, e.g. "missing
// field `entries[0].ts_ms`", and show a peer's texts only as short excerpts.

#include <algorithm>
#include <cassert>
#include <charconv>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <variant>

#include "devlink/proto/json.hpp"
#include "devlink/utf8.hpp"
#include "fields.hpp"
#include "json_tree.hpp"

namespace devlink::proto {
namespace detail {
namespace {

// Where a value sits in the document; rendered only when an error names it.
struct Path {
  const Path* parent = nullptr;
  std::string_view name;  // member name; empty for an array element
  std::size_t index = 0;

  std::string str() const {
    std::string out = parent ? parent->str() : std::string();
    if (!name.empty()) {
      if (!out.empty()) out.push_back('.');
      out.append(name);
    } else {
      out.push_back('[');
      out.append(std::to_string(index));
      out.push_back(']');
    }
    return out;
  }
};

using Problem = std::optional<DecodeError>;  // nullopt: the value was read

Problem error(std::string message) {
  return DecodeError{std::move(message)};
}

DecodeError not_json(json::ReadError read) {
  std::string message = read.message;
  return DecodeError{std::move(message), std::move(read)};
}

// How the value found is shown in a message: numbers as written (a long one
// cut short), other kinds by their kind.
std::string found(const Node& n) {
  switch (n.kind) {
    case Kind::Unsigned:
      return std::to_string(n.unsigned_value);
    case Kind::Signed:
    case Kind::Float:
      return utf8::excerpt(n.text);
    default:
      return std::string(describe(n.kind));
  }
}

Problem invalid_type(const Node& n, const Path& at, std::string_view expected) {
  return error("invalid type for `" + at.str() + "`: expected " + std::string(expected) +
               ", found " + found(n));
}

Problem invalid_value(const Node& n, const Path& at, std::string_view expected) {
  return error("invalid value for `" + at.str() + "`: expected " + std::string(expected) +
               ", found " + found(n));
}

constexpr std::string_view kU64 = "an unsigned 64-bit integer";
constexpr std::string_view kU32 = "an unsigned 32-bit integer";

bool is_number(Kind k) {
  return k == Kind::Unsigned || k == Kind::Signed || k == Kind::Float;
}

template <class T>
constexpr bool is_optional = false;
template <class T>
constexpr bool is_optional<std::optional<T>> = true;

class Reader {
 public:
  explicit Reader(JsonTree& tree) : tree_(tree) {}

  Problem read(NodeId id, const Path& at, std::string& out) {
    Node& n = tree_.node(id);
    if (n.kind != Kind::String) return invalid_type(n, at, "a string");
    out = std::move(n.text);
    return {};
  }

  // An optional text that is null reads as absent.
  Problem read(NodeId id, const Path& at, std::optional<std::string>& out) {
    if (tree_.node(id).kind == Kind::Null) return {};
    return read(id, at, out.emplace());
  }

  Problem read(NodeId id, const Path& at, std::uint64_t& out) {
    const Node& n = tree_.node(id);
    if (n.kind == Kind::Unsigned) {
      out = n.unsigned_value;
      return {};
    }
    return is_number(n.kind) ? invalid_value(n, at, kU64) : invalid_type(n, at, kU64);
  }

  Problem read(NodeId id, const Path& at, std::optional<std::uint64_t>& out) {
    if (tree_.node(id).kind == Kind::Null) return {};
    return read(id, at, out.emplace());
  }

  Problem read(NodeId id, const Path& at, std::uint32_t& out) {
    const Node& n = tree_.node(id);
    if (n.kind == Kind::Unsigned && n.unsigned_value <= std::numeric_limits<std::uint32_t>::max()) {
      out = static_cast<std::uint32_t>(n.unsigned_value);
      return {};
    }
    return is_number(n.kind) ? invalid_value(n, at, kU32) : invalid_type(n, at, kU32);
  }

  Problem read(NodeId id, const Path& at, bool& out) {
    const Node& n = tree_.node(id);
    if (n.kind != Kind::Boolean) return invalid_type(n, at, "a boolean");
    out = n.boolean;
    return {};
  }

  Problem read(NodeId id, const Path& at, Direction& out) {
    const Node& n = tree_.node(id);
    constexpr std::string_view expected = "\"in\" or \"out\"";
    if (n.kind != Kind::String) return invalid_type(n, at, expected);
    if (n.text == "in") {
      out = Direction::In;
    } else if (n.text == "out") {
      out = Direction::Out;
    } else {
      return DecodeError::quoting(
          "invalid value for `" + at.str() + "`: expected " + std::string(expected) + ", found \"",
          utf8::excerpt(n.text), "\"");
    }
    return {};
  }

  template <class Record>
  Problem read(NodeId id, const Path& at, std::vector<Record>& out) {
    const Node& n = tree_.node(id);
    if (n.kind != Kind::Array) return invalid_type(n, at, "an array");
    std::size_t index = 0;
    for (NodeId child = n.first_child; child != kNoNode; child = tree_.node(child).next_sibling) {
      const Path element{&at, {}, index++};
      if (Problem p = read_record(child, &element, out.emplace_back())) return p;
    }
    return {};
  }

  // Reads the fields of Record from an object. `at` is null for the top level.
  template <class Record>
  Problem read_record(NodeId id, const Path* at, Record& out) {
    const Node& n = tree_.node(id);
    if (n.kind != Kind::Object) {
      return at ? invalid_type(n, *at, "an object")
                : error("invalid type: expected an object, found " + found(n));
    }
    constexpr auto names = field_names<Record>();
    std::array<NodeId, names.size()> slots{};  // all kNoNode
    for (NodeId child = n.first_child; child != kNoNode; child = tree_.node(child).next_sibling) {
      const Node& member = tree_.node(child);
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (member.key != names[i]) continue;
        if (member.repeated) return error("duplicate field `" + Path{at, names[i]}.str() + "`");
        slots[i] = child;
        break;
      }
    }
    Problem problem;
    std::size_t i = 0;
    for_each_field<Record>([&](auto f) {
      const std::size_t slot = i++;
      if (problem) return;
      auto& member = out.*(f.member);
      const Path here{at, f.name};
      if (slots[slot] != kNoNode) {
        problem = read(slots[slot], here, member);
      } else if constexpr (!is_optional<std::decay_t<decltype(member)>>) {
        problem = error("missing field `" + here.str() + "`");
      }
    });
    return problem;
  }

  // Finds the tag member of a tagged object: present exactly once, a string.
  Result<std::string, DecodeError> tag(std::string_view key) {
    const Node& root = tree_.node(tree_.root());
    if (root.kind != Kind::Object) {
      return fail(DecodeError{"invalid type: expected an object, found " + found(root)});
    }
    NodeId tag_node = kNoNode;
    for (NodeId c = root.first_child; c != kNoNode; c = tree_.node(c).next_sibling) {
      if (tree_.node(c).key != key) continue;
      if (tree_.node(c).repeated) {
        return fail(DecodeError{"duplicate field `" + std::string(key) + "`"});
      }
      tag_node = c;
    }
    if (tag_node == kNoNode) return fail(DecodeError{"missing field `" + std::string(key) + "`"});
    std::string value;
    if (Problem p = read(tag_node, Path{nullptr, key}, value)) return fail(std::move(*p));
    return value;
  }

 private:
  JsonTree& tree_;
};

template <class T>
constexpr bool is_list = false;
template <class T>
constexpr bool is_list<std::vector<T>> = true;

// Builds the schema of what the decoders of a type read: for a tagged union
// the tag and every member any variant reads (members of the same name in
// different variants or records are merged into one). The nodes live as long
// as the builder, which is a function-local static.
class SchemaBuilder {
 public:
  template <class Variant>
  const Schema& tagged(std::string_view tag_key) {
    Schema& root = make();
    root.members.push_back({tag_key, nullptr});
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (add_fields<std::variant_alternative_t<I, Variant>>(root), ...);
    }
    (std::make_index_sequence<std::variant_size_v<Variant>>{});
    return root;
  }

  template <class Record>
  const Schema& record() {
    Schema& root = make();
    add_fields<Record>(root);
    return root;
  }

 private:
  Schema& make() { return nodes_.emplace_back(); }

  template <class Record>
  void add_fields(Schema& into) {
    for_each_field<Record>([&](auto f) {
      using Member = std::decay_t<decltype(std::declval<Record&>().*(f.member))>;
      Schema* value = nullptr;  // a scalar: kept as a leaf
      if constexpr (is_list<Member>) {
        value = &make();
        value->element = &make();
        add_fields<typename Member::value_type>(*value->element);
      }
      merge(into, f.name, value);
    });
  }

  void merge(Schema& into, std::string_view name, Schema* value) {
    const auto m = std::find_if(into.members.begin(), into.members.end(),
                                [&](const Schema::Member& member) { return member.name == name; });
    if (m == into.members.end()) {
      into.members.push_back({name, value});
      assert(into.members.size() <= 64);  // the tree builder tracks them in 64 bits
    } else if (value && !m->value) {
      m->value = value;
    } else if (value) {
      merge_into(*m->value, *value);
    }
  }

  void merge_into(Schema& into, const Schema& from) {
    for (const Schema::Member& member : from.members) merge(into, member.name, member.value);
    if (!from.element) return;
    if (!into.element) {
      into.element = from.element;
    } else {
      merge_into(*into.element, *from.element);
    }
  }

  std::deque<Schema> nodes_;  // stable addresses
};

template <class Variant>
const Schema& tagged_schema(std::string_view tag_key) {
  static SchemaBuilder builder;
  static const Schema& schema = builder.tagged<Variant>(tag_key);
  return schema;
}

// Decodes a tagged union: finds the tag, then reads the matching variant.
template <class Variant>
Result<Variant, DecodeError> decode_tagged(std::string_view text, std::string_view tag_key) {
  auto tree = JsonTree::parse(text, tagged_schema<Variant>(tag_key));
  if (!tree) return fail(not_json(std::move(tree).error()));
  Reader reader(*tree);
  auto tag = reader.tag(tag_key);
  if (!tag) return fail(std::move(tag).error());

  std::optional<Result<Variant, DecodeError>> decoded;
  std::string expected;
  auto try_variant = [&]<class V>(std::type_identity<V>) {
    if (decoded) return;
    if (*tag != V::tag) {
      expected += expected.empty() ? "`" : ", `";
      expected += V::tag;
      expected += '`';
      return;
    }
    V value;
    if (Problem p = reader.read_record(tree->root(), nullptr, value)) {
      decoded.emplace(fail(std::move(*p)));
    } else {
      decoded.emplace(Variant(std::move(value)));
    }
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (try_variant(std::type_identity<std::variant_alternative_t<I, Variant>>{}), ...);
  }
  (std::make_index_sequence<std::variant_size_v<Variant>>{});

  if (decoded) return std::move(*decoded);
  return fail(
      DecodeError::quoting("unknown variant `", utf8::excerpt(*tag),
                           "` for `" + std::string(tag_key) + "`, expected one of " + expected));
}

}  // namespace
}  // namespace detail

Result<Request, DecodeError> decode_request(std::string_view text) {
  return detail::decode_tagged<Request>(text, "rpc");
}

Result<Response, DecodeError> decode_response(std::string_view text) {
  return detail::decode_tagged<Response>(text, "result");
}

Result<QrPayload, DecodeError> decode_qr_payload(std::string_view text) {
  static detail::SchemaBuilder builder;
  static const detail::Schema& schema = builder.record<QrPayload>();
  auto tree = detail::JsonTree::parse(text, schema);
  if (!tree) return fail(detail::not_json(std::move(tree).error()));
  QrPayload payload;
  detail::Reader reader(*tree);
  if (auto problem = reader.read_record(tree->root(), nullptr, payload)) {
    return fail(std::move(*problem));
  }
  return payload;
}

}  // namespace devlink::proto
