#pragma once
// A JSON document read through the strict reader into a flat tree that, unlike
// a DOM, keeps only what the typed decoders want and keeps it in written order.
//
// A Schema says which members of an object and which elements of an array are
// wanted; every other member is parsed (the whole text must be valid JSON) but
// not stored, however large or deep, so a document full of unknown members
// costs no memory. A wanted member given twice is stored once and marked
// `repeated`, so the decoders still refuse duplicates. A value that the
// schema does not describe further (a scalar, or a container where none is
// expected) is stored as its kind and scalar content only.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "devlink/json/read_error.hpp"
#include "devlink/result.hpp"

namespace devlink::proto::detail {

enum class Kind : std::uint8_t { Null, Boolean, Unsigned, Signed, Float, String, Array, Object };

using NodeId = std::uint32_t;
inline constexpr NodeId kNoNode = 0;  // node 0 is always the root, never a child

// Which parts of a value are kept. Member names must outlive every tree read
// with the schema (the decoders use their static field names).
struct Schema {
  struct Member {
    std::string_view name;
    Schema* value = nullptr;  // null: the member's value is kept as a leaf
  };
  std::vector<Member> members;  // an object's wanted members (at most 64)
  Schema* element = nullptr;    // an array's elements; null: elements not kept
};

struct Node {
  Kind kind = Kind::Null;
  bool boolean = false;
  bool repeated = false;  // the member's name came again later in its object
  std::uint64_t unsigned_value = 0;
  std::string_view key;  // member name (the schema's), when the parent is an object
  std::string text;      // string value; for Float and Signed the number as written
  NodeId first_child = kNoNode;
  NodeId next_sibling = kNoNode;
};

class JsonTree {
 public:
  // Parses exactly one JSON value with optional whitespace around it, keeping
  // what `schema` (borrowed for the call) describes. The error text is the
  // reader's message.
  static Result<JsonTree, json::ReadError> parse(std::string_view text, const Schema& schema);

  Node& node(NodeId id) { return nodes_[id]; }
  const Node& node(NodeId id) const { return nodes_[id]; }
  NodeId root() const { return 0; }
  std::size_t size() const { return nodes_.size(); }

 private:
  friend class TreeBuilder;
  std::vector<Node> nodes_;
};

// How a kind is named in messages: "a string", "an object", ...
std::string_view describe(Kind kind);

}  // namespace devlink::proto::detail
