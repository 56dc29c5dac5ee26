#include "json_tree.hpp"

#include <algorithm>

#include "devlink/json/reader.hpp"

namespace devlink::proto::detail {

// SAX handler appending the wanted nodes in document order.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  TreeBuilder(JsonTree& tree, const Schema& schema) : nodes_(tree.nodes_), root_schema_(schema) {}

  bool null() {
    add(Kind::Null);
    return true;
  }
  bool boolean(bool value) {
    if (Node* n = add(Kind::Boolean)) n->boolean = value;
    return true;
  }
  bool number_integer(json::number_integer_t value) {
    // Only negative numbers and "-0" arrive here; they are kept as written.
    if (Node* n = add(Kind::Signed)) n->text = value == 0 ? "-0" : std::to_string(value);
    return true;
  }
  bool number_unsigned(json::number_unsigned_t value) {
    if (Node* n = add(Kind::Unsigned)) n->unsigned_value = value;
    return true;
  }
  bool number_float(json::number_float_t, const json::string_t& raw) {
    if (Node* n = add(Kind::Float)) n->text = raw;
    return true;
  }
  bool string(json::string_t& value) {
    if (Node* n = add(Kind::String)) n->text = std::move(value);
    return true;
  }

  bool start_object(std::size_t) { return open(Kind::Object); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_array() { return close(); }

  bool key(json::string_t& name) {
    if (skipped_depth_ > 0) return true;
    Open& parent = open_.back();
    const auto& members = parent.schema->members;
    const auto wanted = std::find_if(members.begin(), members.end(),
                                     [&](const Schema::Member& m) { return m.name == name; });
    if (wanted == members.end()) {
      skip_next_ = true;
      return true;
    }
    const auto bit = std::uint64_t{1} << (wanted - members.begin());
    if (parent.seen & bit) {
      // Stored once; the decoder refuses it if the field is one it reads.
      for (NodeId c = nodes_[parent.id].first_child; c != kNoNode; c = nodes_[c].next_sibling) {
        if (nodes_[c].key == wanted->name) nodes_[c].repeated = true;
      }
      skip_next_ = true;
      return true;
    }
    parent.seen |= bit;
    pending_key_ = wanted->name;
    pending_schema_ = wanted->value;
    return true;
  }

 private:
  struct Open {
    NodeId id;
    NodeId last_child;
    const Schema* schema;
    std::uint64_t seen;  // object: wanted members met so far, by index
  };

  // True when the value that starts now is not kept (nor anything inside it).
  bool skipping() {
    if (skipped_depth_ > 0) return true;
    if (open_.empty()) return false;
    Open& parent = open_.back();
    if (nodes_[parent.id].kind == Kind::Array) {
      // The decoders stop at the first element that is not an object; later
      // ones need not be kept.
      if (parent.last_child != kNoNode && nodes_[parent.last_child].kind != Kind::Object) {
        return true;
      }
      pending_schema_ = parent.schema->element;
      return false;
    }
    const bool skip = skip_next_;
    skip_next_ = false;
    return skip;
  }

  Node* add(Kind kind) {
    if (skipping()) return nullptr;
    return append(kind);
  }

  Node* append(Kind kind) {
    const auto id = static_cast<NodeId>(nodes_.size());
    Node& n = nodes_.emplace_back();
    n.kind = kind;
    if (!open_.empty()) {
      Open& parent = open_.back();
      if (nodes_[parent.id].kind == Kind::Object) n.key = pending_key_;
      if (parent.last_child == kNoNode) {
        nodes_[parent.id].first_child = id;
      } else {
        nodes_[parent.last_child].next_sibling = id;
      }
      parent.last_child = id;
    }
    return &n;
  }

  bool open(Kind kind) {
    if (skipping()) {
      ++skipped_depth_;
      return true;
    }
    const Schema* schema = open_.empty() ? &root_schema_ : pending_schema_;
    append(kind);
    const bool wanted =
        schema && (kind == Kind::Object ? !schema->members.empty() : schema->element != nullptr);
    if (!wanted) {
      ++skipped_depth_;  // the container itself is kept, its content is not
      return true;
    }
    open_.push_back({static_cast<NodeId>(nodes_.size() - 1), kNoNode, schema, 0});
    return true;
  }

  bool close() {
    if (skipped_depth_ > 0) {
      --skipped_depth_;
    } else {
      open_.pop_back();
    }
    return true;
  }

  std::vector<Node>& nodes_;
  const Schema& root_schema_;
  std::vector<Open> open_;         // the kept containers still open, innermost last
  std::size_t skipped_depth_ = 0;  // > 0: inside a container whose content is not kept
  bool skip_next_ = false;         // the member whose key came last is not kept
  std::string_view pending_key_;
  const Schema* pending_schema_ = nullptr;
};

Result<JsonTree, json::ReadError> JsonTree::parse(std::string_view text, const Schema& schema) {
  JsonTree tree;
  tree.nodes_.reserve(16);
  TreeBuilder builder(tree, schema);
  if (auto read = json::read(text, builder); !read) return fail(std::move(read).error());
  return tree;
}

std::string_view describe(Kind kind) {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Boolean:
      return "a boolean";
    case Kind::Unsigned:
      return "an unsigned integer";
    case Kind::Signed:
      return "a negative integer";
    case Kind::Float:
      return "a number with a fraction or exponent, or out of range";
    case Kind::String:
      return "a string";
    case Kind::Array:
      return "an array";
    case Kind::Object:
      return "an object";
  }
  return "a value";
}

}  // namespace devlink::proto::detail
