#pragma once
// A JSON document read through nlohmann-json's SAX interface into a flat tree
// that, unlike nlohmann's own DOM, keeps every member of an object in written
// order, duplicates included, so the typed decoders can refuse duplicates.
//
// Containers nested deeper than kMaxDepth keep their kind but not their
// children: no message field lies that deep, and it keeps adversarial nesting
// from costing memory or recursion.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "devlink/result.hpp"

namespace devlink::proto::detail {

enum class Kind : std::uint8_t { Null, Boolean, Unsigned, Signed, Float, String, Array, Object };

using NodeId = std::uint32_t;
inline constexpr NodeId kNoNode = 0;  // node 0 is always the root, never a child
inline constexpr int kMaxDepth = 8;

struct Node {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::string key;   // member name, when the parent is an object
  std::string text;  // string value; for Float and Signed the number as written
  NodeId first_child = kNoNode;
  NodeId next_sibling = kNoNode;
};

class JsonTree {
 public:
  // Parses exactly one JSON value with optional whitespace around it.
  // The error text is the reader's message.
  static Result<JsonTree, std::string> parse(std::string_view text);

  Node& node(NodeId id) { return nodes_[id]; }
  const Node& node(NodeId id) const { return nodes_[id]; }
  NodeId root() const { return 0; }

 private:
  friend class TreeBuilder;
  std::vector<Node> nodes_;
};

// How a kind is named in messages: "a string", "an object", ...
std::string_view describe(Kind kind);

}  // namespace devlink::proto::detail
