#include "json_tree.hpp"

#include <nlohmann/json.hpp>

namespace devlink::proto::detail {

// nlohmann-json SAX handler appending nodes in document order.
class TreeBuilder {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit TreeBuilder(JsonTree& tree) : nodes_(tree.nodes_) {}

  bool null() { add(Kind::Null); return true; }
  bool boolean(bool value) {
    if (Node* n = add(Kind::Boolean)) n->boolean = value;
    return true;
  }
  bool number_integer(number_integer_t value) {
    // Only negative numbers and "-0" arrive here; they are kept as written.
    if (Node* n = add(Kind::Signed)) n->text = value == 0 ? "-0" : std::to_string(value);
    return true;
  }
  bool number_unsigned(number_unsigned_t value) {
    if (Node* n = add(Kind::Unsigned)) n->unsigned_value = value;
    return true;
  }
  bool number_float(number_float_t, const string_t& raw) {
    if (Node* n = add(Kind::Float)) n->text = raw;
    return true;
  }
  bool string(string_t& value) {
    if (Node* n = add(Kind::String)) n->text = std::move(value);
    return true;
  }
  bool binary(binary_t&) { return false; }  // not produced by the JSON reader

  bool start_object(std::size_t) { return open(Kind::Object); }
  bool end_object() { close(); return true; }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_array() { close(); return true; }

  bool key(string_t& name) {
    if (stored()) pending_key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    // Drop nlohmann's "[json.exception.parse_error.101] " tag: the rest reads well.
    if (const auto bracket = error_.find("] "); error_.rfind("[json.exception.", 0) == 0 &&
                                                 bracket != std::string::npos) {
      error_.erase(0, bracket + 2);
    }
    return false;
  }

  std::string take_error() { return std::move(error_); }

 private:
  struct Open {
    NodeId id;
    NodeId last_child;
  };

  // True when values at the current depth are kept in the tree.
  bool stored() const { return skipped_depth_ == 0; }

  Node* add(Kind kind) {
    if (!stored()) return nullptr;
    const auto id = static_cast<NodeId>(nodes_.size());
    Node& n = nodes_.emplace_back();
    n.kind = kind;
    if (!open_.empty()) {
      n.key = std::move(pending_key_);
      pending_key_.clear();
      Open& parent = open_.back();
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
    if (!stored() || open_.size() >= static_cast<std::size_t>(kMaxDepth)) {
      if (stored()) add(kind);  // the container itself is kept, its children are not
      ++skipped_depth_;
      return true;
    }
    add(kind);
    open_.push_back({static_cast<NodeId>(nodes_.size() - 1), kNoNode});
    return true;
  }

  void close() {
    if (skipped_depth_ > 0) {
      --skipped_depth_;
    } else {
      open_.pop_back();
    }
  }

  std::vector<Node>& nodes_;
  std::vector<Open> open_;
  std::string pending_key_;
  std::size_t skipped_depth_ = 0;
  std::string error_;
};

Result<JsonTree, std::string> JsonTree::parse(std::string_view text) {
  JsonTree tree;
  tree.nodes_.reserve(16);
  TreeBuilder builder(tree);
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                            nlohmann::json::input_format_t::json,
                                            /*strict=*/true, /*ignore_comments=*/false);
  if (!ok) return fail(builder.take_error());
  return tree;
}

std::string_view describe(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "a boolean";
    case Kind::Unsigned: return "an unsigned integer";
    case Kind::Signed: return "a negative integer";
    case Kind::Float: return "a number with a fraction or exponent, or out of range";
    case Kind::String: return "a string";
    case Kind::Array: return "an array";
    case Kind::Object: return "an object";
  }
  return "a value";
}

}  // namespace devlink::proto::detail
